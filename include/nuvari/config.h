// NuvariConfig: what an app tells the library when it starts it (account
// key and secret, handlers, switches), plus the small app-facing records the
// configuration carries. A NuvariConfig may be read and changed from any
// thread at any time; the library keeps and reads the very object the app
// hands to Nuvari::start, so later changes are seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nuvari/export.h"
#include "nuvari/link_params.h"
#include "nuvari/value.h"

namespace nuvari {

// The activity type of a user activity that carries a web link.
inline constexpr const char* kNuvariActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

// A user activity that opened the app (for example a universal link):
// only activities of type kNuvariActivityTypeBrowsingWeb carry a link, in
// `webpageURL`.
struct NuvariUserActivity {
  std::string activityType;
  std::string webpageURL;
};

// The app's deep-link handler. It runs on a library background queue, never
// on the thread that started the library and never on a delivery thread;
// keep it short (hand the work to the app's own queue).
using NuvariLinksHandler = std::function<void(const NuvariLinkParams&)>;

// How much the library tells about what it is doing. Each level includes the
// ones before it: Error (the event database cannot be opened), Warn (a report
// refused by the service with its reason, dropped with why, or kept for a
// retry with the pause; an answer that cannot be read; a failed resolve or
// configuration fetch), Info (start, every request accepted, resolve and
// configuration outcomes, reports ignored while tracking is stopped), Debug
// (every record stored and delivered).
enum class NuvariLogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "off", "error", "warn", "info" or "debug".
inline const char* nuvariLogLevelName(NuvariLogLevel level) {
  switch (level) {
    case NuvariLogLevel::Error: return "error";
    case NuvariLogLevel::Warn: return "warn";
    case NuvariLogLevel::Info: return "info";
    case NuvariLogLevel::Debug: return "debug";
    case NuvariLogLevel::Off: break;
  }
  return "off";
}

// The app's log handler: one call per line, in the order the library wrote
// them, on the library's own log thread (never on an app thread or a delivery
// thread). A line never holds the account secret or a request signature.
// A handler that falls far behind loses lines (and is told how many).
using NuvariLogHandler = std::function<void(NuvariLogLevel level, const std::string& message)>;

// A property sent with every event. Immutable once made. A key or value
// longer than NuvariGlobalProperty::kMaxLength characters (Unicode code
// points) is cut to its first kMaxLength; a character is never split.
class NUVARI_EXPORT NuvariGlobalProperty {
 public:
  static constexpr size_t kMaxLength = 200;

  // `overrideExisting`: whether this property replaces a stored one with
  // the same key (otherwise the stored value is kept).
  NuvariGlobalProperty(std::string key, std::string value, bool overrideExisting);

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  bool overrideExisting() const { return overrideExisting_; }

  friend bool operator==(const NuvariGlobalProperty&, const NuvariGlobalProperty&) = default;

 private:
  std::string key_;
  std::string value_;
  bool overrideExisting_ = false;
};

// The library's configuration. Create it with the account's API key and
// secret, set what the app needs, and pass it to Nuvari::start. Every
// getter returns a copy, so a value read on one thread is never torn by a
// setter running on another.
class NUVARI_EXPORT NuvariConfig {
 public:
  // At most this many global properties are kept by a configuration.
  static constexpr size_t kMaxGlobalProperties = 5;

  NuvariConfig(std::string apiKey, std::string secret);
  // The same, as the shared object Nuvari::start takes.
  static std::shared_ptr<NuvariConfig> create(std::string apiKey, std::string secret);

  NuvariConfig(const NuvariConfig&) = delete;
  NuvariConfig& operator=(const NuvariConfig&) = delete;

  // Allow reading the pasteboard at session start for a deferred-link
  // marker. Default false.
  bool clipboardAttribution() const { return clipboardAttribution_.load(); }
  void setClipboardAttribution(bool on) { clipboardAttribution_.store(on); }

  // Register the app for ad-network attribution (conversion values) at
  // start. Default true. Start switches it on when the app registered in an
  // earlier run.
  bool skAdNetworkEnabled() const { return skAdNetworkEnabled_.load(); }
  void setSkAdNetworkEnabled(bool on) { skAdNetworkEnabled_.store(on); }

  // The app sets conversion values itself instead of taking them from the
  // service. Default false.
  bool manualSkanConversionManagement() const { return manualSkanConversionManagement_.load(); }
  void setManualSkanConversionManagement(bool on) { manualSkanConversionManagement_.store(on); }

  // The app has extensions that report too: with an appGroupName, the
  // library keeps its settings in the app group's shared store and marks
  // its requests. Default false.
  bool supportAppExtension() const { return supportAppExtension_.load(); }
  void setSupportAppExtension(bool on) { supportAppExtension_.store(on); }

  // The account's API key and the secret that signs requests.
  std::string apikey() const;
  void setApikey(std::string key);
  std::string secret() const;
  void setSecret(std::string secret);

  // The launch options the app received; the URL that opened the app is a
  // String under "UIApplicationLaunchOptionsURLKey". Default none.
  std::optional<Map> launchOptions() const;
  void setLaunchOptions(std::optional<Map> options);

  // The web-browsing activity that opened the app; read only when a links
  // handler is set. Default none.
  std::optional<NuvariUserActivity> userActivity() const;
  void setUserActivity(std::optional<NuvariUserActivity> activity);

  // The URL that opened the app. Default none.
  std::optional<std::string> openUrl() const;
  void setOpenUrl(std::optional<std::string> url);

  // The app's deep-link handler; setting one makes start take the link path.
  // Default none (an empty function).
  NuvariLinksHandler nuvariLinksHandler() const;
  void setNuvariLinksHandler(NuvariLinksHandler handler);

  // Seconds allowed to resolve a short link: an answer that comes later than
  // this after the session began is not presented. Default 10.
  int64_t shortLinkResolveTimeOut() const { return shortLinkResolveTimeOut_.load(); }
  void setShortLinkResolveTimeOut(int64_t seconds) { shortLinkResolveTimeOut_.store(seconds); }

  // The host name of the service's links (short and long ones). A link whose
  // host ends with it is one of the service's. Default none: the one of
  // NuvariPlatformSettings, else "nuvari.link".
  std::optional<std::string> shortLinkHost() const;
  void setShortLinkHost(std::optional<std::string> host);

  // The app's link domains; kept, not used by the library. Default none.
  std::optional<std::vector<std::string>> supportedDomains() const;
  void setSupportedDomains(std::optional<std::vector<std::string>> domains);

  // Hosts of the app's e-mail-service (ESP) click-tracking links: such a
  // link is followed once, at session start, to the service link it
  // redirects to. Compared exactly with a link's host. Default none (those
  // of NuvariPlatformSettings); taken by start() when a links handler is set.
  std::optional<std::vector<std::string>> espDomains() const;
  void setEspDomains(std::optional<std::vector<std::string>> domains);

  // The global properties set on this configuration, in the order they were
  // first set, one per key. Start merges them into the stored ones.
  std::vector<NuvariGlobalProperty> globalProperties() const;
  // Adds a global property (key and value cut to 200 characters), replacing
  // one with the same key. Once 5 are set, further calls are ignored, also
  // for a key already present.
  void setGlobalProperty(std::string key, std::string value, bool overrideExisting);

  // Called with the new conversion value when the library updated it.
  using ConversionValueUpdatedCallback = std::function<void(int64_t value)>;
  ConversionValueUpdatedCallback conversionValueUpdatedCallback() const;
  void setConversionValueUpdatedCallback(ConversionValueUpdatedCallback callback);

  // Called with the fine value, the coarse value (0 low, 1 medium, 2 high;
  // none when not used) and the window lock after an update.
  using ConversionValuesUpdatedCallback =
      std::function<void(int64_t fineValue, std::optional<int64_t> coarseValue, bool lockWindow)>;
  ConversionValuesUpdatedCallback conversionValuesUpdatedCallback() const;
  void setConversionValuesUpdatedCallback(ConversionValuesUpdatedCallback callback);

  // Seconds after the first session during which sending waits while the
  // user has not yet answered the tracking-authorisation prompt. Default 0
  // (no wait).
  int64_t waitForTrackingAuthorizationWithTimeoutInterval() const { return waitForTrackingAuthorization_.load(); }
  void setWaitForTrackingAuthorizationWithTimeoutInterval(int64_t seconds) {
    waitForTrackingAuthorization_.store(seconds);
  }

  // Called with the device attribution data the service returns.
  using DeviceAttributionCallback = std::function<void(const Map& attribution)>;
  DeviceAttributionCallback deviceAttributionCallback() const;
  void setDeviceAttributionCallback(DeviceAttributionCallback callback);

  // A device identifier of the app's own, installed once per install when
  // the library first starts. Default none.
  std::optional<std::string> customNdid() const;
  void setCustomNdid(std::optional<std::string> ndid);

  // Called once, on a library queue, with customNdid when it is installed.
  using NdidHandler = std::function<void(const std::string& ndid)>;
  NdidHandler didSetNdidHandler() const;
  void setDidSetNdidHandler(NdidHandler handler);

  // Called with the device identifier the service returns.
  NdidHandler ndidReceivedHandler() const;
  void setNdidReceivedHandler(NdidHandler handler);

  // The app group shared with the app's extensions; used only while
  // supportAppExtension is on. Default none.
  std::optional<std::string> appGroupName() const;
  void setAppGroupName(std::optional<std::string> name);

  // Diagnostics: lines up to `logLevel` go to the log handler. Default Off:
  // the library says nothing and a log call costs one atomic load. With a
  // level and no handler, lines go to standard error as "nuvari: [info] ...".
  // Changes to the configuration the library runs with take effect at once.
  NuvariLogLevel logLevel() const { return logLevel_.load(); }
  void setLogLevel(NuvariLogLevel level);
  NuvariLogHandler logHandler() const;
  void setLogHandler(NuvariLogHandler handler);

  // JSON text of the switches the remote configuration request reports:
  // {"skAdNetworkEnabled": "true"|"false", "manualSkanConversionManagement":
  // ..., "clipboardAttribution": ..., and
  // "waitForTrackingAuthorizationWithTimeoutInterval": the number in
  // decimal}, every value a string.
  std::string toJsonString() const;

 private:
  // Fields in the order of the accessors above; the atomics stand alone,
  // every other field is guarded by mutex_.
  mutable std::mutex mutex_;
  std::atomic<bool> clipboardAttribution_{false};
  std::atomic<bool> skAdNetworkEnabled_{true};
  std::atomic<bool> manualSkanConversionManagement_{false};
  std::atomic<bool> supportAppExtension_{false};
  std::string apikey_;
  std::string secret_;
  std::optional<Map> launchOptions_;
  std::optional<NuvariUserActivity> userActivity_;
  std::optional<std::string> openUrl_;
  NuvariLinksHandler nuvariLinksHandler_;
  std::atomic<int64_t> shortLinkResolveTimeOut_{10};
  std::optional<std::string> shortLinkHost_;
  std::optional<std::vector<std::string>> supportedDomains_;
  std::optional<std::vector<std::string>> espDomains_;
  std::vector<NuvariGlobalProperty> globalProperties_;
  ConversionValueUpdatedCallback conversionValueUpdatedCallback_;
  ConversionValuesUpdatedCallback conversionValuesUpdatedCallback_;
  std::atomic<int64_t> waitForTrackingAuthorization_{0};
  DeviceAttributionCallback deviceAttributionCallback_;
  std::optional<std::string> customNdid_;
  NdidHandler didSetNdidHandler_;
  NdidHandler ndidReceivedHandler_;
  std::optional<std::string> appGroupName_;
  std::atomic<NuvariLogLevel> logLevel_{NuvariLogLevel::Off};
  NuvariLogHandler logHandler_;
};

}  // namespace nuvari
