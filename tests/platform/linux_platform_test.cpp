/*
 * Checks how the Linux platform builds the app's directories and Info.plist and how it reads
 * device facts. Tests that need files write them into a temporary directory of their own and pass
 * the paths in through LinuxSettings or LinuxDeviceFactsOptions, so results do not depend on the
 * real machine's routes or machine id. Two tests set environment variables, which the whole
 * process shares, and clear or restore them before they end. The last test assembles a complete
 * platform through the Sandbox and compares it with what uname reports.
 */
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/linux_device_facts.h"
#include "platform/property_list.h"
#include "support/sandbox.h"

namespace nuvari::platform {
namespace {

namespace fs = std::filesystem;

// Both aliases below name this one fixture, so the environment and the facts tests appear as
// separate suites with the same set-up. Each test gets a new object and with it a new root_.
class TempRoot : public ::testing::Test {
 protected:
  void TearDown() override { nuvari::testing::removeTree(root_); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent directories and replaces a file that exists, which the refresh test
  // relies on when it writes "routes" twice. The stream is a temporary, so the file is closed and
  // complete when the statement ends.
  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << bytes;
  }
  std::string root_ = nuvari::testing::makeTempDir("nuvari-linux");
};

using AppEnvironmentTest = TempRoot;
using LinuxFactsFiles = TempRoot;

TEST_F(AppEnvironmentTest, DataRootLayoutAndGivenInfoWithBundleIdFilledIn) {
  LinuxSettings s;
  s.dataRoot = root_;
  s.bundleId = "com.acme.shop";
  // The dictionary has no CFBundleIdentifier, so the one expected below can only have been filled
  // in from bundleId.
  s.info = Map{{"CFBundleName", "Shop"}};
  const AppEnvironment env = makeLinuxAppEnvironment(s);
  EXPECT_EQ(env.applicationSupportDir, root_ + "/Library/Application Support");
  EXPECT_EQ(env.cachesDir, root_ + "/Library/Caches");
  EXPECT_EQ(env.documentsDir, root_ + "/Documents");
  EXPECT_EQ(env.receiptPath, env.bundleDir + "/StoreKit/receipt");
  for (const auto& dir : {env.applicationSupportDir, env.cachesDir, env.documentsDir, env.bundleDir})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_EQ(env.info.find("CFBundleName")->stringOr(""), "Shop");
  EXPECT_EQ(env.info.find("CFBundleIdentifier")->stringOr(""), "com.acme.shop");

  // The given dictionary is kept as the bundle's Info.plist, rewritten only
  // when it changes (its directory's time is the app's update time).
  std::ifstream in(env.bundleDir + "/Info.plist", std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = decodePropertyList(bytes);
  ASSERT_TRUE(decoded && decoded->isMap());
  EXPECT_EQ(*decoded->map(), env.info);
  // A second build with the same settings must leave the file alone; rewriting equal bytes would
  // still move its time.
  const auto before = fs::last_write_time(env.bundleDir + "/Info.plist");
  makeLinuxAppEnvironment(s);
  EXPECT_EQ(fs::last_write_time(env.bundleDir + "/Info.plist"), before);
}

// A readable file at infoPlistPath takes the place of the given dictionary completely, in either
// format, and the directory that holds it becomes the bundle directory. The "ignored" identifier
// must therefore not appear.
TEST_F(AppEnvironmentTest, InfoPlistFileXmlOrBinaryWinsAndBadFileFallsBack) {
  const Map info{{"CFBundleIdentifier", "com.acme.file"}, {"CFBundleShortVersionString", "2.1"}};
  for (bool binary : {false, true}) {
    const std::string rel = std::string(binary ? "bin" : "xml") + "/App.app/Info.plist";
    write(rel, binary ? encodePropertyListBinary(Value(info)) : encodePropertyListXml(Value(info)));
    LinuxSettings s;
    s.dataRoot = path("data");
    s.infoPlistPath = path(rel);
    s.info = Map{{"CFBundleIdentifier", "ignored"}};
    const AppEnvironment env = makeLinuxAppEnvironment(s);
    EXPECT_EQ(env.info, info);
    EXPECT_EQ(env.bundleDir, fs::path(path(rel)).parent_path().string());
  }
  // The text breaks off inside a key, so it cannot be decoded and the given dictionary is used
  // instead.
  write("broken/Info.plist", "<plist><dict><key>x");
  LinuxSettings s;
  s.dataRoot = path("data");
  s.infoPlistPath = path("broken/Info.plist");
  s.bundleId = "";
  s.info = Map{{"CFBundleName", "Fallback"}};
  const AppEnvironment env = makeLinuxAppEnvironment(s);
  EXPECT_EQ(env.info, (Map{{"CFBundleName", "Fallback"}}));  // no bundle id to fill in
}

TEST_F(AppEnvironmentTest, XdgDirectoriesWithoutDataRoot) {
  // Only this test touches these variables; the library reads them only
  // while building the environment.
  setenv("XDG_DATA_HOME", path("xdg-data").c_str(), 1);
  setenv("XDG_CACHE_HOME", path("xdg-cache").c_str(), 1);
  // dataRoot stays unset, which makes the XDG variables decide. Each base directory gets a
  // subdirectory named after the bundle id.
  LinuxSettings s;
  s.bundleId = "com.acme.xdg";
  const AppEnvironment env = makeLinuxAppEnvironment(s);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(env.applicationSupportDir, path("xdg-data/com.acme.xdg"));
  EXPECT_EQ(env.cachesDir, path("xdg-cache/com.acme.xdg"));
  EXPECT_TRUE(env.documentsDir.starts_with(env.applicationSupportDir));
  EXPECT_TRUE(fs::is_directory(env.cachesDir));
}

// The country is what follows "_", up to a "." or "@", in upper case: "pt_br" gives "BR". Nothing
// after the "_", or a character that is no letter, gives none.
TEST(LinuxFacts, CountryCodeFromLocale) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "US"},       {"de_CH@euro", "CH"},     {"pt_br", "BR"},
      {"C", std::nullopt},         {"POSIX", std::nullopt},  {"", std::nullopt},
      {"en_.UTF-8", std::nullopt}, {"en_U/S", std::nullopt},
  };
  for (const auto& [locale, want] : cases) EXPECT_EQ(countryCodeFromLocale(locale), want) << locale;
}

// The identifier depends on nothing but the machine id and the bundle id: the same pair repeats
// it, and changing either one changes it.
TEST(LinuxFacts, VendorIdentifierIsStablePerMachineAndApp) {
  const std::string a = vendorIdentifierFrom("0123456789abcdef0123456789abcdef", "com.acme.a");
  // 8-4-4-4-12 upper-case hex, version 5, RFC variant.
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
  // whose two top bits are 10 in the RFC variant, which leaves 8, 9, A or B.
  EXPECT_EQ(a[14], '5');
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a, vendorIdentifierFrom("0123456789abcdef0123456789abcdef", "com.acme.a"));
  EXPECT_NE(a, vendorIdentifierFrom("0123456789abcdef0123456789abcdef", "com.acme.b"));
  EXPECT_NE(a, vendorIdentifierFrom("fedcba9876543210fedcba9876543210", "com.acme.a"));
}

TEST_F(LinuxFactsFiles, IdentifierForVendorFromMachineIdFileOrNone) {
  write("machine-id", "0123456789abcdef0123456789abcdef\n");
  write("zero-id", "00000000000000000000000000000000\n");
  LinuxDeviceFactsOptions o;
  o.bundleId = "com.acme.a";
  // With the first path missing, the fallback file is read. The expected value is computed without
  // the newline, so the line end must have been stripped.
  o.machineIdPath = path("missing");
  o.fallbackMachineIdPath = path("machine-id");
  EXPECT_EQ(LinuxDeviceFacts(o).identifierForVendor(),
            vendorIdentifierFrom("0123456789abcdef0123456789abcdef", "com.acme.a"));
  // An id of zeros only is treated as no id, since it would not tell machines apart.
  o.fallbackMachineIdPath = path("zero-id");
  EXPECT_EQ(LinuxDeviceFacts(o).identifierForVendor(), std::nullopt);
}

TEST(LinuxFacts, HostsOfUrlsAndLoopback) {
  // Scheme, user, port, path and IPv6 brackets are all removed, and a bare host passes unchanged.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://api.example.com/api/v1/", "api.example.com"},
      {"http://127.0.0.1:8080/api/v1/", "127.0.0.1"},
      {"http://[::1]:9/x", "::1"},
      {"http://user@localhost/", "localhost"},
      {"example.org", "example.org"},
      {"[::1]", "::1"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(hostOfUrl(url), host) << url;
  // The whole 127 range counts, as do "localhost" in any letter case and names ending in
  // ".localhost". "localhost.example.com" only starts with it and does not count.
  for (const char* yes : {"127.0.0.1", "127.9.9.9", "::1", "localhost", "LOCALHOST", "a.localhost"})
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  for (const char* no : {"10.0.0.1", "::2", "example.com", "localhost.example.com", ""})
    EXPECT_FALSE(isLoopbackHost(no)) << no;
}

TEST_F(LinuxFactsFiles, DefaultRoutesFromRouteTables) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // A default route has destination and mask zero and must be up, which is bit 1 of the flags:
  // 0003 has it, 0002 in "v4-down" does not. "v4-local" is up but leads to one network only.
  write("v4-default", header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  write("v4-local", header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  write("v4-down", header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n");
  const std::string zeros(32, '0');
  // The destination is zero here too, but this is a reject entry on the loopback interface and
  // must not pass for a way out.
  write("v6-lo-reject",
        zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200 lo\n");
  write("v6-default", zeros + " 00 " + zeros +
                          " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n");
  EXPECT_TRUE(routeTableHasDefaultRoute(path("v4-default"), false));
  EXPECT_FALSE(routeTableHasDefaultRoute(path("v4-local"), false));
  EXPECT_FALSE(routeTableHasDefaultRoute(path("v4-down"), false));
  EXPECT_FALSE(routeTableHasDefaultRoute(path("missing"), false));
  EXPECT_FALSE(routeTableHasDefaultRoute(path("v6-lo-reject"), true));
  EXPECT_TRUE(routeTableHasDefaultRoute(path("v6-default"), true));

  LinuxDeviceFactsOptions o;
  o.ipv4RoutePath = path("v4-local");
  o.ipv6RoutePath = path("v6-lo-reject");
  // No table has a default route, so general and remote reachability are zero, while a loopback
  // URL needs no route and stays reachable.
  LinuxDeviceFacts offline(o);
  EXPECT_EQ(offline.reachabilityFlags(""), 0u);
  EXPECT_EQ(offline.reachabilityFlags("https://api.example.com/api/v1/"), 0u);
  EXPECT_EQ(offline.reachabilityFlags("http://127.0.0.1:1234/api/v1/"), kReachable);
  o.ipv4RoutePath = path("v4-default");
  LinuxDeviceFacts online(o);
  EXPECT_EQ(online.reachabilityFlags("https://api.example.com/api/v1/"), kReachable);  // never WWAN
}

// Requests read the facts many times a second: the machine id is read once,
// the routes and the locale once per refresh period.
TEST_F(LinuxFactsFiles, FactsAreReadOnceOrOncePerRefreshPeriod) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string noDefault = header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string withDefault = header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  write("routes", noDefault);
  write("machine-id", "0123456789abcdef0123456789abcdef\n");
  const char* savedLocale = std::getenv("LC_ALL");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = savedLocale ? savedLocale : "";
  setenv("LC_ALL", "en_US.UTF-8", 1);

  LinuxDeviceFactsOptions o;
  o.machineIdPath = path("machine-id");
  o.fallbackMachineIdPath = path("missing");
  o.ipv4RoutePath = path("routes");
  o.ipv6RoutePath = path("missing");
  o.refreshPeriod = std::chrono::hours(1);
  LinuxDeviceFacts held(o);
  o.refreshPeriod = std::chrono::milliseconds(0);
  LinuxDeviceFacts fresh(o);
  // This first round makes both objects read their files and the locale, so the second round can
  // tell kept values from new ones.
  for (LinuxDeviceFacts* facts : {&held, &fresh}) {
    EXPECT_EQ(facts->reachabilityFlags(""), 0u);
    EXPECT_EQ(facts->localeCountryCode(), "US");
    EXPECT_TRUE(facts->identifierForVendor().has_value());
  }

  write("routes", withDefault);
  setenv("LC_ALL", "de_CH.UTF-8", 1);
  // With the file gone, even the object with a refresh period of zero must answer from the id it
  // read before.
  std::filesystem::remove(path("machine-id"));
  EXPECT_EQ(held.reachabilityFlags(""), 0u);
  EXPECT_EQ(held.localeCountryCode(), "US");
  EXPECT_EQ(fresh.reachabilityFlags(""), kReachable);
  EXPECT_EQ(fresh.localeCountryCode(), "CH");
  for (LinuxDeviceFacts* facts : {&held, &fresh})
    EXPECT_EQ(facts->identifierForVendor(), vendorIdentifierFrom("0123456789abcdef0123456789abcdef", ""));

  // A variable that was not set is removed again, as leaving it empty would not be the same state.
  if (savedLocale) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(LinuxPlatform, AssemblesEveryServiceButThePhoneOnlyOnes) {
  nuvari::testing::Sandbox sandbox;
  Platform& p = sandbox.platform();
  ASSERT_TRUE(p.clock && p.device && p.runtime && p.http && p.preferences && p.lifecycle && p.dispatch);
  EXPECT_EQ(p.pasteboard, nullptr);
  for (const char* name : {"ATTrackingManager", "AAAttribution", "WKWebView"})
    EXPECT_EQ(p.runtime->lookupClass(name), nullptr) << name;
  // The expected values come from uname at run time, so the test holds on any kernel and machine.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(p.device->sysctl("hw.machine"), std::string(u.machine));
  EXPECT_EQ(p.device->sysctl("kern.osversion"), std::string(u.version));
  EXPECT_EQ(p.device->sysctl("kern.unknown"), std::nullopt);
  EXPECT_EQ(p.device->systemVersion(), std::string(u.release));
  EXPECT_EQ(p.device->interfaceIdiom(), std::nullopt);

  // Life-cycle notifications reach observers on the main queue.
  std::atomic<int> seen{0};
  p.lifecycle->subscribe([&](LifecycleEvent e) {
    if (e == LifecycleEvent::DidBecomeActive) ++seen;
  });
  p.lifecycle->post(LifecycleEvent::DidBecomeActive);
  // Posting only queues the notification; the count is meaningful once the main queue has been
  // drained.
  p.dispatch->main().drain();
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace nuvari::platform
