// The simulated phone: a platform whose phone-only services (tracking
// authorisation, attribution token, web view, pasteboard, life-cycle
// notifications, device facts, the ad-network attribution framework) are
// scripted by a test or by the host.
// Files, HTTP, preferences and the clock are the real Linux ones.
// The SimulatedDevice control object is thread-safe; it may be changed at
// any time while the library runs, and each service reads it at call time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lifecycle.h"
#include "platform/linux/linux_platform.h"
#include "platform/object_runtime.h"
#include "platform/simulated/simulated_store.h"
#include "util/mutex.h"

namespace nuvari::platform {

// What the simulated phone reports. An absent optional service (nullopt)
// means the device has no such class at all.
struct SimulatedDeviceSettings {
  std::string systemVersion = "17.2";
  std::optional<int> interfaceIdiom = 0;  // 0 phone, 1 pad; nullopt: cannot tell
  std::optional<std::string> identifierForVendor = "5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13";
  // ATTrackingManager's status, 0..3; nullopt: no such class.
  std::optional<int64_t> trackingStatus = 0;
  // AAAttribution's token; nullopt: no such class. The first
  // `attributionErrorsBeforeSuccess` calls report an error.
  std::optional<std::string> attributionToken = "simulated-attribution-token";
  int attributionErrorsBeforeSuccess = 0;
  // The user agent a WKWebView reports; nullopt: no such class. The first
  // `userAgentFailuresBeforeSuccess` evaluations fail.
  std::optional<std::string> webViewUserAgent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Mobile/15E148";
  int userAgentFailuresBeforeSuccess = 0;
  std::string hwMachine = "iPhone15,2";  // also uname's machine field
  std::string osBuild = "21C62";         // "kern.osversion"
  std::optional<std::string> countryCode = "US";
  std::optional<uint32_t> reachabilityFlags = kReachable;  // nullopt: unreadable
  bool hasPasteboard = true;
  std::optional<std::string> pasteboardString;
  bool pasteboardHasWebURL = false;  // what pattern detection answers
  // The ad-network attribution framework. Its operations follow the system
  // version: updateConversionValue: from 14.0, the postback update from
  // 15.4, the update with a coarse value and lock (and the coarse
  // constants) from 16.1. With `skanErrorCode` set, every call that has a
  // completion completes with that error code.
  bool hasAdNetwork = true;
  std::optional<int64_t> skanErrorCode;
  // The store: whether the device has a payment queue at all, whether it
  // answers product requests, and how many platform seconds an answer takes.
  bool hasStore = true;
  bool productRequests = true;
  double productAnswerDelay = 0;
};

// One call the simulated ad-network framework received, with its
// arguments; `available` is false for an operation this system version
// lacks (the call did nothing).
struct AdNetworkCall {
  std::string name;  // "registerAppForAdNetworkAttribution", "updateConversionValue",
                     // "updatePostbackConversionValue"
  std::optional<int64_t> fineValue;
  std::optional<int64_t> coarseValue;  // 0 low, 1 medium, 2 high
  std::optional<bool> lockWindow;
  bool available = true;
};

// Sets one field from text, as the host's "--device key=value,..." option
// gives it. Keys: system_version, idiom (integer or "none"), idfv, tracking
// (0..3 or "none"), attribution_token, attribution_errors, user_agent,
// user_agent_failures, hw_machine, os_build, country, reachability
// ("wifi", "wwan", "offline", "none" or an integer), pasteboard,
// pasteboard_web_url (true/false), has_pasteboard (true/false),
// ad_network (true/false), skan_error (an integer code, or "none"), store (true/false),
// product_requests (true/false), product_answer_delay (seconds). For the
// optional texts the value "none" means absent. Returns false (and changes
// nothing) for an unknown key or a value that does not parse.
bool applyDeviceSetting(SimulatedDeviceSettings& settings, std::string_view key, std::string_view value);

// The control handle of a running simulated device. Valid while the
// platform it was made with lives (postLifecycle uses its main queue).
class SimulatedDevice {
 public:
  explicit SimulatedDevice(SimulatedDeviceSettings settings) : settings_(std::move(settings)) {}

  // A copy of the current settings.
  SimulatedDeviceSettings settings() const;
  // The current system version alone (read with every record made).
  std::string systemVersion() const;
  // Changes the settings in one step.
  template <class F>
  void update(F&& change) {
    MutexLock lock(mutex_);
    change(settings_);
  }

  void setSystemVersion(std::string version);
  void setInterfaceIdiom(std::optional<int> idiom);
  void setIdentifierForVendor(std::optional<std::string> idfv);
  void setTrackingStatus(std::optional<int64_t> status);
  void setAttributionToken(std::optional<std::string> token, int errorsBeforeSuccess = 0);
  void setWebViewUserAgent(std::optional<std::string> userAgent, int failuresBeforeSuccess = 0);
  void setOsBuild(std::string build);
  void setCountryCode(std::optional<std::string> code);
  void setReachabilityFlags(std::optional<uint32_t> flags);
  void setPasteboard(std::optional<std::string> text, bool detectsWebURL);
  void setSkanError(std::optional<int64_t> code);

  // Posts a life-cycle notification to the platform's observers.
  void postLifecycle(LifecycleEvent event);

  // The device's store, or nullptr when it has none.
  SimulatedStore* store() const;

  // What the services were asked, for tests.
  int attributionCalls() const;
  int webViewsCreated() const;
  int userAgentEvaluations() const;
  int pasteboardReads() const;
  std::vector<AdNetworkCall> adNetworkCalls() const;
  // Called (on the caller's thread, after recording) for every call the
  // ad-network framework receives; replaces an earlier observer.
  void setAdNetworkObserver(std::function<void(const AdNetworkCall&)> observer);

  // Used by the simulated services.
  void attach(Lifecycle* lifecycle);
  void attachStore(SimulatedStore* store);
  // Counts one attribution call; the token, or nullopt when this call fails.
  std::optional<std::string> takeAttributionToken();
  // Counts one evaluation; the user agent, or nullopt when it fails.
  std::optional<std::string> takeUserAgent();
  void countWebView();
  std::optional<std::string> readPasteboard();
  // Records one ad-network call and tells the observer; the error code the
  // call completes with.
  std::optional<int64_t> recordAdNetworkCall(const AdNetworkCall& call);

 private:
  mutable Mutex mutex_;
  SimulatedDeviceSettings settings_ GUARDED_BY(mutex_);
  Lifecycle* lifecycle_ GUARDED_BY(mutex_) = nullptr;
  SimulatedStore* store_ GUARDED_BY(mutex_) = nullptr;
  int attributionCalls_ GUARDED_BY(mutex_) = 0;
  int webViewsCreated_ GUARDED_BY(mutex_) = 0;
  int userAgentEvaluations_ GUARDED_BY(mutex_) = 0;
  int pasteboardReads_ GUARDED_BY(mutex_) = 0;
  std::vector<AdNetworkCall> adNetworkCalls_ GUARDED_BY(mutex_);
  std::function<void(const AdNetworkCall&)> adNetworkObserver_ GUARDED_BY(mutex_);
};

// The simulated web view's completion: the result, or an error text.
using WebViewCompletion = JavaScriptCompletion;

// Builds the simulated phone over a Linux platform made from `settings`.
// `control`, when given, receives the device's control handle. The
// ObjectRuntime offers, while the settings say they exist:
//   "ATTrackingManager": class operation "trackingAuthorizationStatus" ->
//       result int64_t;
//   "AAAttribution": class operation "attributionTokenWithError:" -> result
//       std::string, or the error slot set to an error text;
//   "WKWebView": allocate(); "initWithFrame:" (result: the object);
//       "evaluateJavaScript:completionHandler:" with arguments
//       std::string script and WebViewCompletion, completed later on the
//       main queue ("navigator.userAgent;" gives the user agent).
// Platform::adNetwork is the simulated framework while the settings say it
// exists at start; its completions run on the background queue.
// While the settings say the device has a store, Platform::store is a
// SimulatedStore whose catalog and unfinished transactions are kept in
// "<dataRoot>/simulated-store.json" (in memory when there is no data root).
std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings, SimulatedDeviceSettings device,
                                              std::shared_ptr<SimulatedDevice>* control = nullptr);
// The simulated phone with default settings.
std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings);

}  // namespace nuvari::platform
