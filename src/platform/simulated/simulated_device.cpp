/*
 * Simulates a phone on top of the Linux platform by putting scripted device facts, runtime
 * classes, pasteboard, ad network and store in place of that platform's own. All of these but the
 * store read one shared SimulatedDevice, whose settings can be changed while the library runs and
 * whose counters record what the library did. The services take a fresh look at the settings on
 * each call, and completions arrive later through the platform's main or background queue. Whether
 * there is a pasteboard, an ad network or a store is decided once, when the platform is built.
 */
#include "platform/simulated/simulated_device.h"

#include <algorithm>
#include <charconv>

namespace nuvari::platform {

namespace {

// ---- settings from text ---------------------------------------------------

std::optional<int64_t> parseInt(std::string_view text) {
  // The whole text must be one decimal number: 12x stops before the end, and empty or overflowing
  // text reports an error. A minus sign is accepted, a plus sign or a space is not.
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

// Case matters: True is refused, not read as false.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return std::nullopt;
}

// The word none is the only way to say absent; empty text gives a string that is present but
// empty.
std::optional<std::string> optionalText(std::string_view text) {
  if (text == "none") return std::nullopt;
  return std::string(text);
}

// ---- services --------------------------------------------------------------

class SimulatedFacts final : public DeviceFacts {
 public:
  // Nothing is cached here, so a setting changed through the control handle shows at the next
  // call.
  explicit SimulatedFacts(std::shared_ptr<SimulatedDevice> device) : device_(std::move(device)) {}
  std::string systemVersion() override { return device_->systemVersion(); }
  std::optional<int> interfaceIdiom() override { return device_->settings().interfaceIdiom; }
  std::optional<std::string> sysctl(const std::string& name) override {
    const SimulatedDeviceSettings s = device_->settings();
    if (name == "hw.machine") return s.hwMachine;
    if (name == "kern.osversion") return s.osBuild;
    // Other names are reported as absent, so a caller has to cope with a missing value.
    return std::nullopt;
  }
  // The same setting as hw.machine above, so the two ways to ask for the model agree.
  std::string unameMachine() override { return device_->settings().hwMachine; }
  std::optional<std::string> identifierForVendor() override {
    return device_->settings().identifierForVendor;
  }
  std::optional<std::string> localeCountryCode() override { return device_->settings().countryCode; }
  std::optional<uint32_t> reachabilityFlags(const std::string&) override {
    // The host argument is ignored: one set of flags holds for all hosts.
    return device_->settings().reachabilityFlags;
  }

 private:
  std::shared_ptr<SimulatedDevice> device_;
};

class SimulatedPasteboard final : public Pasteboard {
 public:
  SimulatedPasteboard(std::shared_ptr<SimulatedDevice> device, TaskQueue& answers)
      : device_(std::move(device)), answers_(answers) {}
  std::optional<std::string> string() override { return device_->readPasteboard(); }
  void detectProbableWebURL(std::function<void(bool)> answer) override {
    // The answer is fixed at the time of the call and delivered later, so a change in between is
    // not seen. Unlike string(), this does not raise the count of pasteboard reads.
    const bool detected = device_->settings().pasteboardHasWebURL;
    answers_.async([answer = std::move(answer), detected] { answer(detected); });
  }

 private:
  std::shared_ptr<SimulatedDevice> device_;
  // Borrowed from the platform's Dispatch, which the platform tears down before this object; it
  // must not be used after that.
  TaskQueue& answers_;
};

// A class that answers a fixed set of class operations through one function.
class ScriptedClass final : public RuntimeClass {
 public:
  using Perform = std::function<bool(Invocation&)>;
  using Allocate = std::function<std::shared_ptr<RuntimeObject>()>;
  ScriptedClass(std::vector<std::string> selectors, Perform perform, Allocate allocate = nullptr)
      : selectors_(std::move(selectors)), perform_(std::move(perform)), allocate_(std::move(allocate)) {}
  bool respondsTo(const std::string& selector) const override {
    for (const auto& s : selectors_)
      if (s == selector) return true;
    return false;
  }
  // perform_ runs for listed selectors only, so it need not look at the name. Its own false still
  // means that the call was not answered.
  bool invoke(Invocation& call) override { return respondsTo(call.selector) && perform_(call); }
  // A class given no factory has no objects, and allocate() returns nullptr.
  std::shared_ptr<RuntimeObject> allocate() override { return allocate_ ? allocate_() : nullptr; }

 private:
  std::vector<std::string> selectors_;
  Perform perform_;
  Allocate allocate_;
};

// Has to be owned by a shared_ptr, as the factory in SimulatedRuntime arranges, because
// shared_from_this() throws otherwise.
class SimulatedWebView final : public RuntimeObject, public std::enable_shared_from_this<SimulatedWebView> {
 public:
  SimulatedWebView(std::shared_ptr<SimulatedDevice> device, TaskQueue& main)
      : device_(std::move(device)), main_(main) {}

  bool respondsTo(const std::string& selector) const override {
    return selector == "initWithFrame:" || selector == "evaluateJavaScript:completionHandler:";
  }

  bool invoke(Invocation& call) override {
    if (call.selector == "initWithFrame:") {
      // Initialising returns the object itself. The cast matters: std::any gives its content back
      // only under the exact type stored, so callers ask for a shared_ptr to RuntimeObject.
      call.result = std::static_pointer_cast<RuntimeObject>(shared_from_this());
      return true;
    }
    if (call.selector != "evaluateJavaScript:completionHandler:" || call.arguments.size() < 2) return false;
    // The pointer form of any_cast gives null on a wrong type instead of throwing. The script has
    // to be a std::string; a plain character literal in the argument is refused.
    const auto* script = std::any_cast<std::string>(&call.arguments[0]);
    const auto* completion = std::any_cast<WebViewCompletion>(&call.arguments[1]);
    if (!script || !completion || !*completion) return false;
    std::optional<std::string> result;
    // Only this exact text, semicolon included, is answered. Other scripts fail without using up a
    // scripted failure or raising the evaluation count. The value is taken now, on the caller's
    // thread, and only the completion waits for the main queue.
    if (*script == "navigator.userAgent;") result = device_->takeUserAgent();
    // Captures copies and not this, so the web view may be released before the completion runs.
    main_.async([done = *completion, result] {
      if (result) {
        done(result, std::nullopt);
      } else {
        done(std::nullopt, std::string("the web view could not evaluate the script"));
      }
    });
    return true;
  }

 private:
  std::shared_ptr<SimulatedDevice> device_;
  TaskQueue& main_;
};

// "major.minor[.patch]" at least major.minor; text that does not start with
// a number counts as 0.
bool versionAtLeast(const std::string& version, int major, int minor) {
  // Missing parts stay 0, so 15 counts as 15.0 and is below 15.4.
  int parts[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2 && i <= version.size(); ++k) {
    int v = 0;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      // The cap keeps a long run of digits from overflowing int: the largest intermediate value is
      // 1,000,009.
      v = std::min(v * 10 + (version[i] - '0'), 100000);
      ++i;
    }
    parts[k] = v;
    if (i >= version.size() || version[i] != '.') break;
    ++i;
  }
  // The minor number matters only when the majors are equal: 17.0 is at least 16.1 although 0 is
  // less than 1.
  return parts[0] != major ? parts[0] > major : parts[1] >= minor;
}

// Records each call even when the simulated system version does not offer it, with that fact as
// the last field of the record, so a test can notice calls that a real device could not take.
class SimulatedAdNetwork final : public AdNetworkFramework {
 public:
  SimulatedAdNetwork(std::shared_ptr<SimulatedDevice> device, TaskQueue& completions)
      : device_(std::move(device)), completions_(completions) {}

  bool respondsTo(const std::string& selector) const override {
    // Read on each query, so setSystemVersion() makes operations appear or vanish at once.
    const std::string version = device_->settings().systemVersion;
    if (selector == kRegisterAppForAdNetworkAttribution) return true;
    if (selector == kUpdateConversionValue) return versionAtLeast(version, 14, 0);
    if (selector == kUpdatePostbackConversionValue) return versionAtLeast(version, 15, 4);
    if (selector == kUpdatePostbackConversionValueCoarse) return versionAtLeast(version, 16, 1);
    return false;
  }

  std::optional<CoarseConversionValue> coarseConstant(const std::string& name) const override {
    // The same version limit as the coarse update operation, so the constants and the operation
    // appear together.
    if (!versionAtLeast(device_->settings().systemVersion, 16, 1)) return std::nullopt;
    if (name == "SKAdNetworkCoarseConversionValueLow") return CoarseConversionValue::Low;
    if (name == "SKAdNetworkCoarseConversionValueMedium") return CoarseConversionValue::Medium;
    if (name == "SKAdNetworkCoarseConversionValueHigh") return CoarseConversionValue::High;
    return std::nullopt;
  }

  void registerAppForAdNetworkAttribution() override {
    device_->recordAdNetworkCall({"registerAppForAdNetworkAttribution", std::nullopt, std::nullopt, std::nullopt,
                                  respondsTo(kRegisterAppForAdNetworkAttribution)});
  }

  void updateConversionValue(int64_t fineValue) override {
    // This operation has no completion, so the error code that recordAdNetworkCall() returns is
    // dropped.
    device_->recordAdNetworkCall(
        {"updateConversionValue", fineValue, std::nullopt, std::nullopt, respondsTo(kUpdateConversionValue)});
  }

  void updatePostbackConversionValue(int64_t fineValue, AdNetworkCompletion completion) override {
    const bool available = respondsTo(kUpdatePostbackConversionValue);
    // Recording comes first and runs the observer; the completion is queued only afterwards.
    complete(device_->recordAdNetworkCall(
                 {"updatePostbackConversionValue", fineValue, std::nullopt, std::nullopt, available}),
             available, std::move(completion));
  }

  void updatePostbackConversionValue(int64_t fineValue, CoarseConversionValue coarseValue, bool lockWindow,
                                     AdNetworkCompletion completion) override {
    const bool available = respondsTo(kUpdatePostbackConversionValueCoarse);
    complete(device_->recordAdNetworkCall({"updatePostbackConversionValue", fineValue,
                                           static_cast<int64_t>(coarseValue), lockWindow, available}),
             available, std::move(completion));
  }

 private:
  void complete(std::optional<int64_t> error, bool available, AdNetworkCompletion completion) {
    // An operation missing on this version never calls its completion, and an empty completion is
    // skipped because calling it would throw.
    if (!available || !completion) return;
    completions_.async([completion = std::move(completion), error] { completion(error); });
  }

  std::shared_ptr<SimulatedDevice> device_;
  TaskQueue& completions_;
};

class SimulatedRuntime final : public ObjectRuntime {
 public:
  SimulatedRuntime(std::shared_ptr<SimulatedDevice> device, TaskQueue& main)
      : device_(std::move(device)), main_(main) {}

  std::shared_ptr<RuntimeClass> lookupClass(const std::string& name) override {
    // A class exists only while its setting has a value; clearing the setting makes later lookups
    // return nullptr, but class objects handed out earlier keep working.
    const SimulatedDeviceSettings s = device_->settings();
    // The lambdas below hold their own reference, so a class may outlive this runtime object.
    auto device = device_;
    if (name == "ATTrackingManager" && s.trackingStatus) {
      return std::make_shared<ScriptedClass>(std::vector<std::string>{"trackingAuthorizationStatus"},
                                             [device](Invocation& call) {
                                               // Read again at call time. The status may have been
                                               // cleared since the lookup, and then 0 is returned.
                                               call.result = device->settings().trackingStatus.value_or(0);
                                               return true;
                                             });
    }
    if (name == "AAAttribution" && s.attributionToken) {
      return std::make_shared<ScriptedClass>(
          std::vector<std::string>{"attributionTokenWithError:"}, [device](Invocation& call) {
            if (auto token = device->takeAttributionToken()) {
              call.result = *token;
            } else {
              call.error = std::string("the attribution token is not available");
            }
            // True even on failure: the call was answered, and the error slot tells how it went.
            return true;
          });
    }
    if (name == "WKWebView" && s.webViewUserAgent) {
      // Naming the queue locally lets the factory capture the queue itself instead of this.
      TaskQueue& main = main_;
      return std::make_shared<ScriptedClass>(
          std::vector<std::string>{}, [](Invocation&) { return false; },
          [device, &main]() -> std::shared_ptr<RuntimeObject> {
            // Counts on allocation, so a web view that is never initialised is included.
            device->countWebView();
            return std::make_shared<SimulatedWebView>(device, main);
          });
    }
    return nullptr;
  }

 private:
  std::shared_ptr<SimulatedDevice> device_;
  TaskQueue& main_;
};

}  // namespace

// Applies one key and value pair. An unknown key or a value that does not parse or is out of range
// returns false and leaves the settings as they were.
bool applyDeviceSetting(SimulatedDeviceSettings& s, std::string_view key, std::string_view value) {
  if (key == "system_version") {
    if (value.empty()) return false;
    s.systemVersion = std::string(value);
  } else if (key == "idiom") {
    if (value == "none") {
      s.interfaceIdiom = std::nullopt;
    } else if (auto v = parseInt(value); v && *v >= 0 && *v < 100) {
      s.interfaceIdiom = static_cast<int>(*v);
    } else {
      return false;
    }
  } else if (key == "idfv") {
    s.identifierForVendor = optionalText(value);
  } else if (key == "tracking") {
    if (value == "none") {
      s.trackingStatus = std::nullopt;
    } else if (auto v = parseInt(value); v && *v >= 0 && *v <= 3) {
      s.trackingStatus = *v;
    } else {
      return false;
    }
  } else if (key == "attribution_token") {
    s.attributionToken = optionalText(value);
  } else if (key == "attribution_errors" || key == "user_agent_failures") {
    auto v = parseInt(value);
    // The upper limit also makes the narrowing to int below lossless.
    if (!v || *v < 0 || *v > 1000000) return false;
    (key == "attribution_errors" ? s.attributionErrorsBeforeSuccess : s.userAgentFailuresBeforeSuccess) =
        static_cast<int>(*v);
  } else if (key == "user_agent") {
    s.webViewUserAgent = optionalText(value);
  } else if (key == "hw_machine") {
    s.hwMachine = std::string(value);
  } else if (key == "os_build") {
    s.osBuild = std::string(value);
  } else if (key == "country") {
    s.countryCode = optionalText(value);
  } else if (key == "reachability") {
    if (value == "none") {
      s.reachabilityFlags = std::nullopt;
    } else if (value == "wifi") {
      s.reachabilityFlags = kReachable;
    } else if (value == "wwan") {
      s.reachabilityFlags = kReachable | kIsWWAN;
    } else if (value == "offline") {
      // Offline is an answer with no flag set, while none above means that the flags cannot be
      // read at all.
      s.reachabilityFlags = 0u;
    } else if (auto v = parseInt(value); v && *v >= 0 && *v <= 0xFFFFFFFF) {
      // Any other number is taken as raw flags, up to the full 32 bits.
      s.reachabilityFlags = static_cast<uint32_t>(*v);
    } else {
      return false;
    }
  } else if (key == "store" || key == "product_requests") {
    auto b = parseBool(value);
    if (!b) return false;
    (key == "store" ? s.hasStore : s.productRequests) = *b;
  } else if (key == "product_answer_delay") {
    double seconds = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
    // Written as !(seconds >= 0) because NaN, which from_chars accepts, fails every comparison and
    // would slip through seconds < 0. Infinity is refused by the limit of one day.
    if (ec != std::errc() || ptr != end || !(seconds >= 0) || seconds > 86400) return false;
    s.productAnswerDelay = seconds;
  } else if (key == "pasteboard") {
    s.pasteboardString = optionalText(value);
  } else if (key == "ad_network") {
    auto b = parseBool(value);
    if (!b) return false;
    s.hasAdNetwork = *b;
  } else if (key == "skan_error") {
    if (value == "none") {
      s.skanErrorCode = std::nullopt;
    } else if (auto v = parseInt(value)) {
      s.skanErrorCode = *v;
    } else {
      return false;
    }
  } else if (key == "pasteboard_web_url" || key == "has_pasteboard") {
    auto b = parseBool(value);
    if (!b) return false;
    (key == "has_pasteboard" ? s.hasPasteboard : s.pasteboardHasWebURL) = *b;
  } else {
    return false;
  }
  return true;
}

// Returns a copy made under the lock, so the caller sees one consistent set of values and can use
// it without locking.
SimulatedDeviceSettings SimulatedDevice::settings() const {
  MutexLock lock(mutex_);
  return settings_;
}

std::string SimulatedDevice::systemVersion() const {
  MutexLock lock(mutex_);
  return settings_.systemVersion;
}

void SimulatedDevice::setSystemVersion(std::string version) {
  update([&](SimulatedDeviceSettings& s) { s.systemVersion = std::move(version); });
}
void SimulatedDevice::setInterfaceIdiom(std::optional<int> idiom) {
  update([&](SimulatedDeviceSettings& s) { s.interfaceIdiom = idiom; });
}
void SimulatedDevice::setIdentifierForVendor(std::optional<std::string> idfv) {
  update([&](SimulatedDeviceSettings& s) { s.identifierForVendor = std::move(idfv); });
}
// Not limited to 0 to 3 as the text setting is. An absent status removes the tracking class from
// later lookups.
void SimulatedDevice::setTrackingStatus(std::optional<int64_t> status) {
  update([&](SimulatedDeviceSettings& s) { s.trackingStatus = status; });
}
// The count is used up by takeAttributionToken(), one per call; zero or less means that the first
// call succeeds.
void SimulatedDevice::setAttributionToken(std::optional<std::string> token, int errorsBeforeSuccess) {
  update([&](SimulatedDeviceSettings& s) {
    s.attributionToken = std::move(token);
    s.attributionErrorsBeforeSuccess = errorsBeforeSuccess;
  });
}
void SimulatedDevice::setWebViewUserAgent(std::optional<std::string> userAgent, int failuresBeforeSuccess) {
  update([&](SimulatedDeviceSettings& s) {
    s.webViewUserAgent = std::move(userAgent);
    s.userAgentFailuresBeforeSuccess = failuresBeforeSuccess;
  });
}
void SimulatedDevice::setOsBuild(std::string build) {
  update([&](SimulatedDeviceSettings& s) { s.osBuild = std::move(build); });
}
void SimulatedDevice::setCountryCode(std::optional<std::string> code) {
  update([&](SimulatedDeviceSettings& s) { s.countryCode = std::move(code); });
}
void SimulatedDevice::setReachabilityFlags(std::optional<uint32_t> flags) {
  update([&](SimulatedDeviceSettings& s) { s.reachabilityFlags = flags; });
}
// The two values are independent: detection can report a web URL while the text is absent or
// something else, which lets a test script a wrong guess.
void SimulatedDevice::setPasteboard(std::optional<std::string> text, bool detectsWebURL) {
  update([&](SimulatedDeviceSettings& s) {
    s.pasteboardString = std::move(text);
    s.pasteboardHasWebURL = detectsWebURL;
  });
}

// Holds for calls recorded from now on; completions already queued keep the code they were given.
void SimulatedDevice::setSkanError(std::optional<int64_t> code) {
  update([&](SimulatedDeviceSettings& s) { s.skanErrorCode = code; });
}

std::vector<AdNetworkCall> SimulatedDevice::adNetworkCalls() const {
  MutexLock lock(mutex_);
  return adNetworkCalls_;
}

// Replaces the previous observer; an empty function removes it. A call in progress on another
// thread may still run the old one after this returns, so what it refers to must live on until
// then.
void SimulatedDevice::setAdNetworkObserver(std::function<void(const AdNetworkCall&)> observer) {
  MutexLock lock(mutex_);
  adNetworkObserver_ = std::move(observer);
}

// Stores the call and returns the scripted error code, if any, for the completion.
std::optional<int64_t> SimulatedDevice::recordAdNetworkCall(const AdNetworkCall& call) {
  std::function<void(const AdNetworkCall&)> observer;
  std::optional<int64_t> error;
  {
    MutexLock lock(mutex_);
    adNetworkCalls_.push_back(call);
    observer = adNetworkObserver_;
    error = settings_.skanErrorCode;
  }
  // Runs outside the lock, so the observer can call back into this device. The error code was read
  // before, so one set by the observer counts from the next call.
  if (observer) observer(call);
  return error;
}

void SimulatedDevice::postLifecycle(LifecycleEvent event) {
  Lifecycle* target = nullptr;
  {
    MutexLock lock(mutex_);
    target = lifecycle_;
  }
  // Posted outside the lock, because handlers may query this device. Before attach() the event is
  // dropped.
  if (target) target->post(event);
}

// Includes the attempts that failed.
int SimulatedDevice::attributionCalls() const {
  MutexLock lock(mutex_);
  return attributionCalls_;
}
int SimulatedDevice::webViewsCreated() const {
  MutexLock lock(mutex_);
  return webViewsCreated_;
}
int SimulatedDevice::userAgentEvaluations() const {
  MutexLock lock(mutex_);
  return userAgentEvaluations_;
}
int SimulatedDevice::pasteboardReads() const {
  MutexLock lock(mutex_);
  return pasteboardReads_;
}

// The pointer is not owned. The control handle can outlive the platform that owns the Lifecycle,
// and postLifecycle() must not be called after that platform is gone.
void SimulatedDevice::attach(Lifecycle* lifecycle) {
  MutexLock lock(mutex_);
  lifecycle_ = lifecycle;
}

// Not owned either: the store belongs to the platform, so store() is usable only as long as that
// lives.
void SimulatedDevice::attachStore(SimulatedStore* store) {
  MutexLock lock(mutex_);
  store_ = store;
}

SimulatedStore* SimulatedDevice::store() const {
  MutexLock lock(mutex_);
  return store_;
}

// Counting, using up a failure and reading the token happen under one lock, so parallel callers
// each use up their own failure. With two errors scripted, calls one and two give nothing, the
// third gives the token, and the count is 3.
std::optional<std::string> SimulatedDevice::takeAttributionToken() {
  MutexLock lock(mutex_);
  ++attributionCalls_;
  if (settings_.attributionErrorsBeforeSuccess > 0) {
    --settings_.attributionErrorsBeforeSuccess;
    return std::nullopt;
  }
  return settings_.attributionToken;
}

// Works as takeAttributionToken() does, with its own counters; the web view turns an absent result
// into an error text.
std::optional<std::string> SimulatedDevice::takeUserAgent() {
  MutexLock lock(mutex_);
  ++userAgentEvaluations_;
  if (settings_.userAgentFailuresBeforeSuccess > 0) {
    --settings_.userAgentFailuresBeforeSuccess;
    return std::nullopt;
  }
  return settings_.webViewUserAgent;
}

void SimulatedDevice::countWebView() {
  MutexLock lock(mutex_);
  ++webViewsCreated_;
}

std::optional<std::string> SimulatedDevice::readPasteboard() {
  MutexLock lock(mutex_);
  // An absent text still counts as a read.
  ++pasteboardReads_;
  return settings_.pasteboardString;
}

std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings, SimulatedDeviceSettings device,
                                              std::shared_ptr<SimulatedDevice>* control) {
  auto p = makeLinuxPlatform(settings);
  // Copied out here because the settings are moved into the handle below.
  const bool hasPasteboard = device.hasPasteboard;
  const bool hasAdNetwork = device.hasAdNetwork;
  const bool hasStore = device.hasStore;
  const bool productRequests = device.productRequests;
  const double productAnswerDelay = device.productAnswerDelay;
  auto handle = std::make_shared<SimulatedDevice>(std::move(device));
  p->device = std::make_unique<SimulatedFacts>(handle);
  // The queues must exist by now: makeLinuxPlatform() has built them, and the services keep
  // references to them. Web view completions run on the main queue, pasteboard and ad network
  // answers on the background one.
  p->runtime = std::make_unique<SimulatedRuntime>(handle, p->dispatch->main());
  if (hasPasteboard) p->pasteboard = std::make_unique<SimulatedPasteboard>(handle, p->dispatch->background());
  if (hasAdNetwork) p->adNetwork = std::make_unique<SimulatedAdNetwork>(handle, p->dispatch->background());
  handle->attach(p->lifecycle.get());
  if (hasStore) {
    // With a data root of /data the file is /data/simulated-store.json; without a data root the
    // path stays empty.
    const std::string stateFile = settings.dataRoot.empty() ? std::string() : settings.dataRoot + "/simulated-store.json";
    auto store = std::make_unique<SimulatedStore>(p->dispatch->main(), *p->clock, stateFile, productRequests,
                                                  productAnswerDelay);
    // Done before the move; the address stays valid because only ownership passes to the platform.
    handle->attachStore(store.get());
    p->store = std::move(store);
  }
  // Moved last, since the services above needed the handle. A caller passing nullptr gets no
  // control, but the services keep the device alive.
  if (control) *control = std::move(handle);
  return p;
}

std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings) {
  return makeSimulatedDevice(settings, SimulatedDeviceSettings{}, nullptr);
}

}  // namespace nuvari::platform
