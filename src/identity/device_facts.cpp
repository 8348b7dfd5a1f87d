/*
 * Answers questions about the app and the device by asking the current platform anew, without
 * caching results here. App facts come from the info map and from file times, device facts from
 * the device interface, and tracking and attribution from classes looked up by name at run time.
 * Where a source is missing, the result is no value or a fixed fallback. The calls by name first
 * pass through isPlatformVersionAtLeast(), because those system classes exist only from certain
 * versions on.
 */
#include "identity/device_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "identity/reflection_utils.h"
#include "identity/user_agent_collector.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/zp_utils_values.h"

namespace nuvari::ZpUtils {

namespace {

// The reference, and the pointer urlTypes() takes from it, are good only as long as the current
// platform object is.
const Map& info() { return platform::current().app.info; }

// The text under `key` when it is a non-empty string.
std::optional<std::string> infoText(const char* key) {
  const Value* v = info().find(key);
  if (!v || !v->isString() || v->string()->empty()) return std::nullopt;
  return *v->string();
}

std::optional<std::string> nonEmpty(std::optional<std::string> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// The schemes of one "CFBundleURLTypes" entry.
std::vector<std::string> schemesOf(const Value& type) {
  std::vector<std::string> out;
  const Value* list = type.get("CFBundleURLSchemes");
  if (!list || !list->list()) return out;
  for (const Value& s : *list->list())
    if (s.isString()) out.push_back(*s.string());
  return out;
}

const List* urlTypes() {
  const Value* types = info().find("CFBundleURLTypes");
  return types ? types->list() : nullptr;
}

}  // namespace

std::string applicationName() {
  if (auto name = infoText("CFBundleName")) return *name;
  if (auto name = infoText("CFBundleDisplayName")) return *name;
  if (auto id = infoText("CFBundleIdentifier")) {
    // "com.example.app" gives "app". An id that ends in a dot leaves an empty last part, which
    // falls through to "Unknown".
    const size_t dot = id->rfind('.');
    std::string last = dot == std::string::npos ? *id : id->substr(dot + 1);
    if (!last.empty()) return last;
  }
  return "Unknown";
}

std::string applicationVersion() {
  if (auto v = infoText("CFBundleShortVersionString")) return *v;
  if (auto v = infoText("CFBundleVersion")) return *v;
  return "Unknown";
}

std::string applicationBundleId() { return infoText("CFBundleIdentifier").value_or("unknown"); }

std::optional<std::string> urlScheme() {
  const List* types = urlTypes();
  if (!types || types->empty()) return std::nullopt;
  // Only the last entry is looked at, and its last scheme taken. If that entry has no scheme,
  // earlier ones are not tried; schemes() lists them all.
  std::vector<std::string> last = schemesOf(types->back());
  if (last.empty()) return std::nullopt;
  return last.back();
}

std::vector<std::string> schemes() {
  std::vector<std::string> out;
  if (const List* types = urlTypes()) {
    for (const Value& type : *types)
      for (std::string& s : schemesOf(type)) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> installReceipt() {
  const std::string& path = platform::current().app.receiptPath;
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Distinguishes a read error from a short file, so that a partly read receipt is not returned.
  if (in.bad()) return std::nullopt;
  return base64Encode(bytes.str());
}

std::optional<int64_t> installDateTime() {
  const std::string& dir = platform::current().app.documentsDir;
  if (dir.empty()) return std::nullopt;
  struct statx sx {};
  if (statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_CTIME, &sx) != 0) return std::nullopt;
  // statx() reports in the mask which times it could fill in, so the birth time may be used only
  // when its bit is set.
  if (sx.stx_mask & STATX_BTIME) return static_cast<int64_t>(sx.stx_btime.tv_sec);
  // File systems without a birth time: the earliest time the directory has.
  int64_t t = sx.stx_mtime.tv_sec;
  if (sx.stx_ctime.tv_sec < t) t = sx.stx_ctime.tv_sec;
  return t;
}

std::optional<int64_t> updateDateTime() {
  const std::string& dir = platform::current().app.bundleDir;
  if (dir.empty()) return std::nullopt;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::nullopt;
  // Uses the modification time of the bundle directory, whereas installDateTime() looks at the
  // documents directory.
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::string> getCountryCode() {
  platform::Platform& p = platform::current();
  if (!p.device) return std::nullopt;
  return nonEmpty(p.device->localeCountryCode());
}

std::optional<std::string> IDFV() {
  platform::Platform& p = platform::current();
  if (!p.device) return std::nullopt;
  auto id = nonEmpty(p.device->identifierForVendor());
  if (!id || *id == "00000000-0000-0000-0000-000000000000") return std::nullopt;
  return id;
}

bool hasIDFV() { return IDFV().has_value(); }

std::optional<std::string> deviceType() {
  platform::Platform& p = platform::current();
  if (!p.device) return std::nullopt;
  return p.device->sysctl("hw.machine");
}

std::optional<std::string> getDeviceType() {
  platform::Platform& p = platform::current();
  const std::optional<int> idiom = p.device ? p.device->interfaceIdiom() : std::nullopt;
  // A missing device or idiom counts as a phone; a value other than 0 or 1 gives no type.
  if (!idiom || *idiom == 0) return "phone";
  if (*idiom == 1) return "tablet";
  return std::nullopt;
}

std::optional<std::string> getOsBuildVersion() {
  platform::Platform& p = platform::current();
  if (!p.device) return std::nullopt;
  return p.device->sysctl("kern.osversion");
}

std::string systemVersion() {
  platform::Platform& p = platform::current();
  return p.device ? p.device->systemVersion() : std::string();
}

// Compares the first two numbers of the version text: "14.4.2" is read as 14 and 4, "15" as 15 and
// 0. Text that does not begin with a digit is read as 0 and 0.
bool isPlatformVersionAtLeast(int major, int minor) {
  const std::string v = systemVersion();
  int parts[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    if (i >= v.size() || v[i] < '0' || v[i] > '9') break;
    long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // Further digits are skipped once the number has reached a million, so it stays at or below
      // 9999999 and fits an int.
      if (n < 1000000) n = n * 10 + (v[i] - '0');
      ++i;
    }
    parts[k] = static_cast<int>(n);
    if (i >= v.size() || v[i] != '.') break;
    ++i;
  }
  // The minor number counts only when the major ones are equal: 15.0 is at least 14.3, but 14.2 is
  // not.
  if (parts[0] != major) return parts[0] > major;
  return parts[1] >= minor;
}

// Gives -1 when the status cannot be read, which keeps that case apart from 0, the undetermined
// status.
int64_t getTrackingAuthorizationValue() {
  if (!isPlatformVersionAtLeast(14)) return -1;
  auto invocation =
      NuvariReflectionUtils::getInvocationOf("trackingAuthorizationStatus", "ATTrackingManager");
  if (!invocation || !invocation->invoke()) return -1;
  return NuvariReflectionUtils::getIntegerReturnValue(invocation.get());
}

bool isTrackingAuthorizationUndetermined() {
  return isPlatformVersionAtLeast(14) && getTrackingAuthorizationValue() == 0;
}

int64_t trackingAuthorizationWaitLeft() {
  if (!isTrackingAuthorizationUndetermined()) return 0;
  std::shared_ptr<NuvariConfig> config = getNuvariConfig();
  if (!config) return 0;
  // With a first session at 1000 and an interval of 60, 15 seconds are left at 1045, and none from
  // 1060 on.
  const int64_t until = NuvariUserDefaultsManager::getInteger("first_session_time") +
                        config->waitForTrackingAuthorizationWithTimeoutInterval();
  const int64_t left = until - static_cast<int64_t>(platform::current().clock->now());
  return left > 0 ? left : 0;
}

bool hasADServiceFramework() {
  platform::Platform& p = platform::current();
  // The class is looked up by name, so a system without the framework gives false.
  return p.runtime && p.runtime->lookupClass("AAAttribution") != nullptr;
}

// Blocks the calling thread for a second before each new attempt; with `retries` at 2 there are at
// most three attempts. Only a reported error is tried again, while a missing class or a result
// that is not a string ends the search at once.
std::optional<std::string> retrieveAppleAttributeToken(int retries) {
  while (true) {
    if (!isPlatformVersionAtLeast(14, 3) || !hasADServiceFramework()) return std::nullopt;
    auto invocation =
        NuvariReflectionUtils::getInvocationOf("attributionTokenWithError:", "AAAttribution", std::any());
    if (!invocation) return std::nullopt;
    if (invocation->hasError()) {
      if (retries <= 0) return std::nullopt;
      --retries;
      platform::current().clock->sleepFor(1.0);
      continue;
    }
    std::any result = NuvariReflectionUtils::getObjectReturnValue(invocation.get());
    if (const auto* token = std::any_cast<std::string>(&result)) return *token;
    return std::nullopt;
  }
}

bool connected() {
  platform::Platform& p = platform::current();
  if (!p.device) return false;
  const std::optional<uint32_t> flags = p.device->reachabilityFlags(getNuvariApiPrefix());
  // Asks about the API address in particular; when no flags can be had, the answer is false.
  return flags && (*flags & platform::kReachable) != 0;
}

std::string sdkVersion() {
  const std::optional<std::string> name = getWrapperName();
  const std::optional<std::string> version = getWrapperVersion();
  std::string out = std::string("Nuvari/") + kNuvariSdkVersionNumber + "-";
  // Name and version of the wrapper are used only together; with just one of them the text ends in
  // "KIDS".
  if (name && version) return out + *name + "/" + *version;
  return out + "KIDS";
}

platform::TaskQueue& admonBackgroundQueue() { return platform::current().dispatch->concurrent(); }

void resetForTesting() { NuvariUserAgentCollector::resetForTesting(); }

}  // namespace nuvari::ZpUtils
