/*
 * Checks how application, device, network and tracking facts are read from a simulated phone or a
 * plain Linux sandbox, and what is returned when a fact is missing. A typical test builds
 * settings, constructs a sandbox from them and calls the static readers, which answer for the
 * sandbox in force at that moment. Some tests change the device under a living sandbox to show
 * that the next call sees the change. The user agent tests at the end deal with asynchronous work,
 * so they poll or drain the dispatch queues before checking results.
 */
#include "identity/device_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "identity/fraud_configuration.h"
#include "identity/reflection_utils.h"
#include "identity/user_agent_collector.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/simulated_sandbox.h"

namespace nuvari {
namespace {

using platform::SimulatedDeviceSettings;
using testing::eventually;
using testing::SimulatedSandbox;

// Every test starts with no process state left from another.
class FactsTest : public ::testing::Test {
 protected:
  // Sandboxes are locals of the test bodies, so none exists yet here and they are already gone
  // when the destructor runs; the resets must work without one.
  FactsTest() { resetAll(); }
  ~FactsTest() override { resetAll(); }
  static void resetAll() {
    resetApiBaseUrlsForTesting();
    ZpUtils::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    NuvariUserDefaultsManager::resetForTesting();
  }
  // A Linux sandbox whose information dictionary is exactly `info`.
  static platform::LinuxSettings withInfo(Map info) {
    platform::LinuxSettings s;
    s.bundleId = "";
    s.info = std::move(info);
    return s;
  }
};

TEST_F(FactsTest, AppNamesVersionsAndBundleIdWithFallbacks) {
  struct Case {
    Map info;
    std::string name, version, bundleId;
  };
  // The name comes from CFBundleName, then CFBundleDisplayName, then the identifier after its last
  // dot, so "com.acme.shopper" gives "shopper" and "nodots" stays whole. The short version string
  // wins over CFBundleVersion. A value of the wrong type, such as 7 for a name, counts as missing.
  // Only the bundle identifier falls back to lower-case "unknown".
  const Case cases[] = {
      {{{"CFBundleName", "Shop"},
        {"CFBundleDisplayName", "Shop!"},
        {"CFBundleIdentifier", "com.acme.shop"},
        {"CFBundleShortVersionString", "2.1"},
        {"CFBundleVersion", "210"}},
       "Shop",
       "2.1",
       "com.acme.shop"},
      {{{"CFBundleDisplayName", "Shop!"}, {"CFBundleVersion", "210"}}, "Shop!", "210", "unknown"},
      {{{"CFBundleIdentifier", "com.acme.shopper"}}, "shopper", "Unknown", "com.acme.shopper"},
      {{{"CFBundleIdentifier", "nodots"}}, "nodots", "Unknown", "nodots"},
      {{}, "Unknown", "Unknown", "unknown"},
      {{{"CFBundleName", 7}, {"CFBundleVersion", List{}}}, "Unknown", "Unknown", "unknown"},
  };
  for (const Case& c : cases) {
    // Nothing is reset between cases, so a reader that cached its first answer would fail from the
    // second case on.
    testing::Sandbox sandbox(withInfo(c.info));
    EXPECT_EQ(ZpUtils::applicationName(), c.name);
    EXPECT_EQ(ZpUtils::applicationVersion(), c.version);
    EXPECT_EQ(ZpUtils::applicationBundleId(), c.bundleId);
  }
}

TEST_F(FactsTest, UrlSchemes) {
  auto type = [](List schemes) { return Value(Map{{"CFBundleURLSchemes", std::move(schemes)}}); };
  struct Case {
    Map info;
    std::optional<std::string> last;
    std::vector<std::string> all;
  };
  // schemes() joins the lists of all types in order, while urlScheme() takes the last scheme of
  // the last type. When that last type is an empty map, urlScheme() gives nothing and does not
  // step back to the "a" that schemes() still finds.
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{{"CFBundleURLTypes", List{}}}, std::nullopt, {}},
      {{{"CFBundleURLTypes", List{type({"a", "b"}), type({"c"})}}}, "c", {"a", "b", "c"}},
      {{{"CFBundleURLTypes", List{type({"a"}), Value(Map{})}}}, std::nullopt, {"a"}},
      {{{"CFBundleURLTypes", "not a list"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    testing::Sandbox sandbox(withInfo(c.info));
    EXPECT_EQ(ZpUtils::urlScheme(), c.last);
    EXPECT_EQ(ZpUtils::schemes(), c.all);
  }
}

TEST_F(FactsTest, ReceiptAndInstallAndUpdateTimes) {
  const auto before = static_cast<int64_t>(std::time(nullptr));
  testing::Sandbox sandbox;
  const platform::AppEnvironment& app = sandbox.platform().app;
  EXPECT_EQ(ZpUtils::installReceipt(), std::nullopt);
  std::filesystem::create_directories(std::filesystem::path(app.receiptPath).parent_path());
  // The length counts three raw bytes, a space and seven letters. Byte 0xff puts a "/" into the
  // expected text, which pins the standard Base64 alphabet against the URL-safe one, and 11 bytes
  // leave two over after whole groups of three, hence the single "=".
  std::ofstream(app.receiptPath, std::ios::binary) << std::string("\x01\x02\xff receipt", 11);
  EXPECT_EQ(ZpUtils::installReceipt(), "AQL/IHJlY2VpcHQ=");

  const auto after = static_cast<int64_t>(std::time(nullptr));
  for (auto t : {ZpUtils::installDateTime(), ZpUtils::updateDateTime()}) {
    ASSERT_TRUE(t.has_value());
    // time() counts whole seconds, so a second of slack on each side keeps a timestamp near a
    // boundary from failing the test.
    EXPECT_GE(*t, before - 1);
    EXPECT_LE(*t, after + 1);
  }
  std::filesystem::remove_all(app.documentsDir);
  EXPECT_EQ(ZpUtils::installDateTime(), std::nullopt);
}

TEST_F(FactsTest, IdentifierForVendor) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13", "5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13"},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    SimulatedDeviceSettings s;
    s.identifierForVendor = given;
    SimulatedSandbox sim(s);
    EXPECT_EQ(ZpUtils::IDFV(), want);
    EXPECT_EQ(ZpUtils::hasIDFV(), want.has_value());
  }
}

TEST_F(FactsTest, DeviceTypeAndBuildAndCountry) {
  // Idiom 0 and a device that reports none both read as phone, 1 as tablet, and the other values
  // tried here give no type.
  const std::pair<std::optional<int>, std::optional<std::string>> idioms[] = {
      {0, "phone"}, {std::nullopt, "phone"}, {1, "tablet"}, {2, std::nullopt}, {5, std::nullopt}};
  SimulatedSandbox sim;
  for (const auto& [idiom, want] : idioms) {
    sim.device().setInterfaceIdiom(idiom);
    EXPECT_EQ(ZpUtils::getDeviceType(), want);
  }
  EXPECT_EQ(ZpUtils::deviceType(), "iPhone15,2");
  EXPECT_EQ(ZpUtils::getOsBuildVersion(), "21C62");
  EXPECT_EQ(ZpUtils::getCountryCode(), "US");
  sim.device().setCountryCode("");
  EXPECT_EQ(ZpUtils::getCountryCode(), std::nullopt);
  EXPECT_EQ(NuvariFraudConfiguration::getDeviceModel(), "iPhone15,2");
}

TEST_F(FactsTest, PlatformVersionComparison) {
  struct Case {
    const char* version;
    int major, minor;
    bool atLeast;
  };
  // The major number decides first, so 13.7 fails against 14.0 despite its larger minor; with
  // equal majors the minor decides, so 14.2.1 fails against 14.3. "15" has no minor but passes on
  // its major, and "junk" passes against 0.0 because text without a number reads as 0.
  const Case cases[] = {{"17.2", 14, 0, true},
                        {"14.0", 14, 0, true},
                        {"13.7", 14, 0, false},
                        {"14.2.1", 14, 3, false},
                        {"14.3", 14, 3, true},
                        {"15", 14, 3, true},
                        {"6.1.0-18-amd64", 14, 0, false},
                        {"", 1, 0, false},
                        {"junk", 0, 0, true}};
  SimulatedSandbox sim;
  for (const Case& c : cases) {
    sim.device().setSystemVersion(c.version);
    EXPECT_EQ(ZpUtils::isPlatformVersionAtLeast(c.major, c.minor), c.atLeast) << c.version;
  }
}

TEST_F(FactsTest, TrackingAuthorisation) {
  struct Case {
    const char* version;
    std::optional<int64_t> status;
    int64_t value;
    bool undetermined;
  };
  // -1 means that no status is available, either because the system is older than 14, where the
  // device's 0 is ignored, or because the status is missing. Otherwise the status passes through,
  // and of these values 0 alone counts as undetermined.
  const Case cases[] = {
      {"13.7", 0, -1, false},
      {"17.2", 0, 0, true},
      {"17.2", 1, 1, false},
      {"14.0", 3, 3, false},
      {"17.2", std::nullopt, -1, false},
  };
  SimulatedSandbox sim;
  for (const Case& c : cases) {
    sim.device().setSystemVersion(c.version);
    sim.device().setTrackingStatus(c.status);
    EXPECT_EQ(ZpUtils::getTrackingAuthorizationValue(), c.value) << c.version;
    EXPECT_EQ(ZpUtils::isTrackingAuthorizationUndetermined(), c.undetermined) << c.version;
  }
  testing::Sandbox linux;
  EXPECT_EQ(ZpUtils::getTrackingAuthorizationValue(), -1);
  EXPECT_FALSE(ZpUtils::isTrackingAuthorizationUndetermined());
  EXPECT_FALSE(ZpUtils::hasADServiceFramework());
  EXPECT_EQ(ZpUtils::retrieveAppleAttributeToken(1), std::nullopt);
}

TEST_F(FactsTest, AttributionTokenRetriesAfterErrors) {
  struct Case {
    const char* version;
    std::optional<std::string> token;
    int errors, retries;
    std::optional<std::string> want;
    int calls;
  };
  // The token is asked for at most 1 + retries times. With 2 errors and 1 retry both calls fail
  // and nothing is returned; with 3 errors and 3 retries the fourth call succeeds. The last two
  // rows make no call, as 14.2 is too old and a missing token means no framework.
  const Case cases[] = {
      {"17.2", "tok", 0, 1, "tok", 1},
      {"17.2", "tok", 1, 1, "tok", 2},
      {"17.2", "tok", 2, 1, std::nullopt, 2},
      {"17.2", "tok", 3, 3, "tok", 4},
      {"17.2", "tok", 1, 0, std::nullopt, 1},
      {"14.2", "tok", 0, 1, std::nullopt, 0},
      {"17.2", std::nullopt, 0, 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SimulatedDeviceSettings s;
    s.systemVersion = c.version;
    s.attributionToken = c.token;
    s.attributionErrorsBeforeSuccess = c.errors;
    platform::LinuxSettings fast;
    fast.timeScale = 1000;  // the 1-second waits take a millisecond
    SimulatedSandbox sim(s, fast);
    // The framework check ignores the version: the 14.2 row expects true here and still no call
    // below.
    EXPECT_EQ(ZpUtils::hasADServiceFramework(), c.token.has_value());
    const double start = sim.platform().clock->now();
    EXPECT_EQ(ZpUtils::retrieveAppleAttributeToken(c.retries), c.want);
    EXPECT_EQ(sim.device().attributionCalls(), c.calls);
    // Each retry waited one platform second.
    EXPECT_GE(sim.platform().clock->now() - start, c.calls > 1 ? (c.calls - 1) * 1.0 : 0.0);
  }
}

TEST_F(FactsTest, ConnectionTypeAndReachability) {
  struct Case {
    std::optional<uint32_t> flags;
    const char* type;
    bool connected;
  };
  // The cellular bit chooses between "wwan" and "wifi", and the reachable bit decides connected().
  // Flags of 0 therefore give "wifi" without a connection, while "none" is kept for flags that
  // could not be read.
  const Case cases[] = {
      {platform::kReachable, "wifi", true}, {platform::kReachable | platform::kIsWWAN, "wwan", true},
      {platform::kIsWWAN, "wwan", false},   {0u, "wifi", false},
      {std::nullopt, "none", false},
  };
  SimulatedSandbox sim;
  for (const Case& c : cases) {
    sim.device().setReachabilityFlags(c.flags);
    EXPECT_EQ(NuvariFraudConfiguration::getConnectionType(), c.type);
    EXPECT_EQ(ZpUtils::connected(), c.connected);
  }
}

TEST_F(FactsTest, LinuxReachabilityAsksAboutTheApiHost) {
  testing::Sandbox sandbox;
  EXPECT_NE(NuvariFraudConfiguration::getConnectionType(), "wwan");  // never cellular on Linux
  // A service on loopback is reachable whatever the routes say.
  ASSERT_TRUE(setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/"));
  // The test starts nothing on port 9, so the check must not wait for an answer from the host. The
  // host is taken from the base URLs at call time, since they changed after the sandbox was made.
  EXPECT_TRUE(ZpUtils::connected());
}

TEST_F(FactsTest, SdkVersionText) {
  testing::Sandbox sandbox;
  EXPECT_EQ(ZpUtils::sdkVersion(), "Nuvari/12.4.2-KIDS");
  // A wrapper needs both parts in one call. The name given here is not combined with the version
  // given next, so the text stays the same until the third call replaces the "KIDS" ending.
  ZpUtils::setWrapperName("Flutter", std::nullopt);
  EXPECT_EQ(ZpUtils::sdkVersion(), "Nuvari/12.4.2-KIDS");
  ZpUtils::setWrapperName(std::nullopt, "3.1");
  EXPECT_EQ(ZpUtils::sdkVersion(), "Nuvari/12.4.2-KIDS");
  ZpUtils::setWrapperName("Flutter", "3.1");
  EXPECT_EQ(ZpUtils::sdkVersion(), "Nuvari/12.4.2-Flutter/3.1");
}

TEST_F(FactsTest, ReflectionGivesNullForMissingClassesAndOperations) {
  SimulatedSandbox sim;
  EXPECT_EQ(NuvariReflectionUtils::getInvocationOf("trackingAuthorizationStatus", "NoSuchClass"), nullptr);
  EXPECT_EQ(NuvariReflectionUtils::getInvocationOf("noSuchOperation", "ATTrackingManager"), nullptr);
  EXPECT_FALSE(NuvariReflectionUtils::invokeMethod("noSuchOperation", "ATTrackingManager"));
  EXPECT_TRUE(NuvariReflectionUtils::invokeMethod("trackingAuthorizationStatus", "ATTrackingManager"));
  EXPECT_EQ(NuvariReflectionUtils::getInstanceOfClass("NoSuchClass"), nullptr);
  EXPECT_EQ(
      NuvariReflectionUtils::getInvocationOf("initWithFrame:", std::shared_ptr<platform::RuntimeObject>()),
      nullptr);
  EXPECT_EQ(NuvariReflectionUtils::getIntegerReturnValue(nullptr), 0);
  EXPECT_FALSE(NuvariReflectionUtils::getObjectReturnValue(nullptr).has_value());

  sim.device().setTrackingStatus(2);
  auto prepared = NuvariReflectionUtils::getInvocationOf("trackingAuthorizationStatus", "ATTrackingManager");
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->performed());  // prepared, not performed
  // The device already reports 2, but the result stays 0 until invoke() runs, so reading too early
  // looks like a real status of 0.
  EXPECT_EQ(NuvariReflectionUtils::getIntegerReturnValue(prepared.get()), 0);
  ASSERT_TRUE(prepared->invoke());
  EXPECT_EQ(NuvariReflectionUtils::getIntegerReturnValue(prepared.get()), 2);

  auto onNew = NuvariReflectionUtils::getInvocationForNewInstanceOf("evaluateJavaScript:completionHandler:",
                                                                    "WKWebView");
  EXPECT_TRUE(onNew);
  EXPECT_EQ(NuvariReflectionUtils::getInvocationForNewInstanceOf("noSuchOperation", "WKWebView"), nullptr);
}

TEST_F(FactsTest, FraudIdentifiersFollowTheSwitches) {
  SimulatedDeviceSettings s;
  s.webViewUserAgent = std::nullopt;  // no user agent: "ua" stays out
  SimulatedSandbox sim(s);
  NuvariFraudConfiguration all;
  const Map facts = all.getFraudIdentifiers();
  // Compares the whole map, so an unexpected key fails as well. "d" and "mo" hold the same model
  // here, but the architecture switch below governs "d".
  EXPECT_EQ(facts, (Map{{"c", "wifi"},
                        {"v", "17.2"},
                        {"d", "iPhone15,2"},
                        {"mo", "iPhone15,2"},
                        {"device_type", "phone"}}));

  NuvariFraudConfiguration noArch;
  noArch.setArchitecture(false);
  EXPECT_FALSE(noArch.getFraudIdentifiers().contains("d"));
  // The switches of `all` are still on; a fact the device cannot give is left out, not stored as
  // null.
  sim.device().setInterfaceIdiom(4);
  EXPECT_FALSE(all.getFraudIdentifiers().contains("device_type"));
  sim.device().setSystemVersion("");
  EXPECT_FALSE(all.getFraudIdentifiers().contains("v"));

  // Switch values are read loosely: false, the text "false" and the number 0 each turn one off.
  auto loaded = NuvariFraudConfiguration::loadFromDictionary(Map{
      {"connection_type", false}, {"user_agent", "false"}, {"system_version", 0}, {"device_model", true}});
  EXPECT_FALSE(loaded->connectionType());
  EXPECT_FALSE(loaded->userAgent());
  EXPECT_FALSE(loaded->systemVersion());
  EXPECT_TRUE(loaded->deviceModel());
  EXPECT_TRUE(loaded->architecture());  // absent keys keep the switch on
  EXPECT_TRUE(loaded->deviceType());
}

TEST_F(FactsTest, AdmonQueueIsMadeOnceAndRunsWork) {
  testing::Sandbox sandbox;
  platform::TaskQueue& q = ZpUtils::admonBackgroundQueue();
  EXPECT_EQ(&q, &ZpUtils::admonBackgroundQueue());
  // Atomic because the queue may run the work on another thread. The lambdas refer to this local,
  // so drain() must finish before it goes out of scope.
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) q.async([&] { ++ran; });
  q.drain();
  EXPECT_EQ(ran.load(), 10);
}

// ---- user agent -----------------------------------------------------------

class UserAgentTest : public FactsTest {
 protected:
  static platform::LinuxSettings fastClock() {
    platform::LinuxSettings s;
    s.timeScale = 1000;  // 3 + 6 + 9 seconds between attempts pass in ~20 ms
    return s;
  }
  static std::optional<std::string> storedText(const char* key) {
    auto v = NuvariUserDefaultsManager::getObject(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->string();
  }
};

TEST_F(UserAgentTest, CollectedOnceAndStoredWithTheBuild) {
  SimulatedDeviceSettings s;
  s.webViewUserAgent = "UA/collected";
  SimulatedSandbox sim(s, fastClock());
  // The first call starts the collection and later ones poll for its result; the attempt count of
  // 1 shows that polling starts no more.
  EXPECT_TRUE(eventually([] { return NuvariUserAgentCollector::getUserAgent() == "UA/collected"; }));
  EXPECT_EQ(storedText("user_agent"), "UA/collected");
  EXPECT_EQ(storedText("os_build_version"), "21C62");
  EXPECT_EQ(NuvariUserAgentCollector::instance().collectionAttempts(), 1);
  EXPECT_EQ(NuvariUserAgentCollector::instance().webview(), nullptr);  // dropped after success
  EXPECT_EQ(sim.device().webViewsCreated(), 1);
  EXPECT_EQ(NuvariFraudConfiguration().getFraudIdentifiers().find("ua")->stringOr(""), "UA/collected");
}

TEST_F(UserAgentTest, StoredBuildMatchingMeansNoWebView) {
  SimulatedSandbox sim({}, fastClock());
  // Both values must be stored before the collector is first used, because a stored user agent is
  // valid only for the build stored beside it.
  NuvariUserDefaultsManager::setObject(Value("UA/stored"), "user_agent");
  NuvariUserDefaultsManager::setObject(Value("21C62"), "os_build_version");
  EXPECT_EQ(NuvariUserAgentCollector::getUserAgent(), "UA/stored");
  EXPECT_EQ(NuvariUserAgentCollector::instance().collectionAttempts(), 0);
  sim.platform().dispatch->main().drain();
  EXPECT_EQ(sim.device().webViewsCreated(), 0);
  EXPECT_EQ(sim.device().userAgentEvaluations(), 0);

  // A different build collects again.
  NuvariUserDefaultsManager::setObject(Value("20A362"), "os_build_version");
  // The shared instance already has its answer, so a new collector is made to read the stored
  // build again. It finds 20A362 where the device says 21C62, ignores the stored text and
  // collects.
  auto fresh = NuvariUserAgentCollector::create();
  EXPECT_TRUE(eventually([&] { return fresh->userAgent().has_value(); }));
  EXPECT_EQ(storedText("os_build_version"), "21C62");
  EXPECT_NE(fresh->userAgent(), "UA/stored");
}

TEST_F(UserAgentTest, FailingCollectionIsTriedFourTimesInAll) {
  SimulatedDeviceSettings s;
  s.userAgentFailuresBeforeSuccess = 100;
  SimulatedSandbox sim(s, fastClock());
  const double start = sim.platform().clock->now();
  auto collector = NuvariUserAgentCollector::create();
  EXPECT_TRUE(eventually([&] { return sim.device().userAgentEvaluations() == 4; }));
  // Let the fourth completion run, then give a fifth attempt (which must
  // not come) more than its 12-second wait.
  sim.platform().dispatch->main().drain();
  sim.platform().clock->sleepFor(30);
  // The background queue is drained first, so that work it hands to the main queue is still run by
  // the next drain.
  sim.platform().dispatch->background().drain();
  sim.platform().dispatch->main().drain();
  EXPECT_EQ(sim.device().userAgentEvaluations(), 4);
  EXPECT_EQ(collector->collectionAttempts(), 4);
  EXPECT_EQ(collector->userAgent(), std::nullopt);
  EXPECT_NE(collector->webview(), nullptr);  // kept after the last failure
  EXPECT_EQ(sim.device().webViewsCreated(), 1);
  EXPECT_GE(sim.platform().clock->now() - start, 3.0 + 6.0 + 9.0);
  EXPECT_EQ(storedText("user_agent"), std::nullopt);
}

TEST_F(UserAgentTest, SucceedsOnALaterAttempt) {
  SimulatedDeviceSettings s;
  s.webViewUserAgent = "UA/third";
  // Attempts one and two fail and the third succeeds, after waits of 3 and 6 platform seconds.
  s.userAgentFailuresBeforeSuccess = 2;
  SimulatedSandbox sim(s, fastClock());
  auto collector = NuvariUserAgentCollector::create();
  EXPECT_TRUE(eventually([&] { return collector->userAgent() == "UA/third"; }));
  EXPECT_EQ(collector->collectionAttempts(), 3);
  EXPECT_EQ(storedText("user_agent"), "UA/third");
}

TEST_F(UserAgentTest, NoWebViewGivesUpAtOnce) {
  SimulatedDeviceSettings s;
  // With no user agent the simulated device offers no web view. That ends the collection without a
  // retry, so the count stays at 1.
  s.webViewUserAgent = std::nullopt;
  SimulatedSandbox sim(s, fastClock());
  auto collector = NuvariUserAgentCollector::create();
  sim.platform().dispatch->main().drain();
  sim.platform().clock->sleepFor(30);  // longer than any retry wait
  sim.platform().dispatch->background().drain();
  sim.platform().dispatch->main().drain();
  EXPECT_EQ(collector->collectionAttempts(), 1);
  EXPECT_EQ(collector->userAgent(), std::nullopt);
  EXPECT_EQ(collector->webview(), nullptr);

  testing::Sandbox linux;  // Linux has no web view either
  EXPECT_EQ(NuvariUserAgentCollector::getUserAgent(), std::nullopt);
}

}  // namespace
}  // namespace nuvari
