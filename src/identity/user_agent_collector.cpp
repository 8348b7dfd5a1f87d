/*
 * Obtains the web user agent by running a script in a web view and keeps it with the system build
 * it belongs to. init() reuses the stored text when the build still matches; otherwise
 * collectUserAgent() counts an attempt and hops to the main queue, where collectOnMain() starts
 * the script, and completed() stores the answer or schedules another round. Queued steps hold weak
 * references and check the stop flag, so a dropped or stopped collector falls silent. The mutex
 * guards the held fields and is released before runtime, preference or queue calls.
 */
#include "identity/user_agent_collector.h"

#include <array>
#include <vector>

#include "identity/device_facts.h"
#include "identity/reflection_utils.h"
#include "platform/platform.h"
#include "storage/user_defaults_manager.h"

namespace nuvari {

namespace {

constexpr const char* kUserAgentKey = "user_agent";
constexpr const char* kOsBuildKey = "os_build_version";
constexpr int kMaxAttempts = 4;

// instance() hands out plain references, so a replaced collector moves to `retired` instead of
// being destroyed under a caller still using it.
struct SharedCollector {
  Mutex mutex;
  std::shared_ptr<NuvariUserAgentCollector> current GUARDED_BY(mutex);
  // Stopped instances, kept so that references handed out stay valid.
  std::vector<std::shared_ptr<NuvariUserAgentCollector>> retired GUARDED_BY(mutex);
};

SharedCollector& shared() {
  // Never freed, so no destructor at process exit can pull the mutex away from threads still
  // running.
  static auto* s = new SharedCollector();
  return *s;
}

}  // namespace

NuvariUserAgentCollector& NuvariUserAgentCollector::instance() {
  SharedCollector& s = shared();
  std::shared_ptr<NuvariUserAgentCollector> made;
  {
    MutexLock lock(s.mutex);
    if (s.current) return *s.current;
    made = std::make_shared<NuvariUserAgentCollector>();
    // Published before init() has run: another thread may get this collector early and find no
    // user agent yet. In return, just the thread that made it calls init(), so one collection
    // starts.
    s.current = made;
  }
  // Outside the lock: init reads the preferences and may queue work.
  made->init();
  return *made;
}

std::optional<std::string> NuvariUserAgentCollector::getUserAgent() { return instance().userAgent(); }

void NuvariUserAgentCollector::resetForTesting() {
  SharedCollector& s = shared();
  MutexLock lock(s.mutex);
  // Work still queued for the old instance finds it gone or stopped, so it
  // cannot touch the next test's preferences.
  if (s.current) {
    s.current->stop();
    s.retired.push_back(std::move(s.current));
  }
  s.current = nullptr;
}

std::shared_ptr<NuvariUserAgentCollector> NuvariUserAgentCollector::create() {
  auto made = std::make_shared<NuvariUserAgentCollector>();
  // init() cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
  // object, and the queued work would then find nothing to lock.
  made->init();
  return made;
}

void NuvariUserAgentCollector::init() {
  {
    MutexLock lock(mutex_);
    collectionAttempts_ = 0;
  }
  const std::optional<std::string> build = ZpUtils::getOsBuildVersion();
  const std::optional<Value> storedBuild = NuvariUserDefaultsManager::getObject(kOsBuildKey);
  // An unreadable or never stored build fails this test and leads to a new collection, as does a
  // system update that changes the build.
  if (build && storedBuild && storedBuild->isString() && *storedBuild->string() == *build) {
    const std::optional<Value> stored = NuvariUserDefaultsManager::getObject(kUserAgentKey);
    MutexLock lock(mutex_);
    if (stored && stored->isString()) userAgent_ = *stored->string();
    return;
  }
  collectUserAgent();
}

void NuvariUserAgentCollector::stop() { stopped_.store(true); }

void NuvariUserAgentCollector::collectUserAgent() {
  if (stopped_.load()) return;
  {
    MutexLock lock(mutex_);
    // Counted before the work is queued, so completed() sees the number of the attempt it is
    // finishing, starting at 1.
    ++collectionAttempts_;
  }
  std::weak_ptr<NuvariUserAgentCollector> weak = weak_from_this();
  platform::current().dispatch->main().async([weak] {
    if (auto self = weak.lock()) self->collectOnMain();
  });
}

void NuvariUserAgentCollector::collectOnMain() {
  if (stopped_.load()) return;
  std::shared_ptr<platform::RuntimeObject> view;
  {
    MutexLock lock(mutex_);
    // Non-null on a retry, which then reuses the view of the earlier attempt instead of building
    // another.
    view = webview_;
  }
  if (!view) {
    view = NuvariReflectionUtils::getInstanceOfClass("WKWebView");
    if (!view) return;  // no web view on this device: give up for good
    if (auto init = NuvariReflectionUtils::getInvocationOf("initWithFrame:", view)) {
      init->setArgument(std::any(std::array<double, 4>{0, 0, 0, 0}));
      // Initialising may return a different object, which then replaces the allocated one. If it
      // fails or returns nothing usable, the allocated view is kept.
      if (init->invoke()) {
        std::any made = NuvariReflectionUtils::getObjectReturnValue(init.get());
        if (auto* object = std::any_cast<std::shared_ptr<platform::RuntimeObject>>(&made); object && *object)
          view = *object;
      }
    }
    MutexLock lock(mutex_);
    // The script answers later, so the collector must hold the view; the local pointer ends with
    // this function.
    webview_ = view;
  }
  auto evaluate = NuvariReflectionUtils::getInvocationOf("evaluateJavaScript:completionHandler:", view);
  if (!evaluate) return;
  std::weak_ptr<NuvariUserAgentCollector> weak = weak_from_this();
  evaluate->setArgument(std::any(std::string("navigator.userAgent;")), 0);
  // The collector owns the view, and the view may keep this handler; a strong reference here could
  // close a cycle that frees neither.
  evaluate->setArgument(std::any(platform::JavaScriptCompletion(
                            [weak](std::optional<std::string> result, std::optional<std::string> error) {
                              if (auto self = weak.lock())
                                self->completed(std::move(result), std::move(error));
                            })),
                        1);
  evaluate->invoke();
}

void NuvariUserAgentCollector::completed(std::optional<std::string> result,
                                         std::optional<std::string> error) {
  if (stopped_.load()) return;
  // A result that comes with an error counts as a failure, just like no result at all.
  if (result && !error) {
    // Stored first, so that whoever sees the held user agent finds it stored.
    NuvariUserDefaultsManager::setObject(Value(*result), kUserAgentKey);
    const std::optional<std::string> build = ZpUtils::getOsBuildVersion();
    // Written after the user agent on purpose: if the process ends between the two writes, the old
    // build stays stored and the next start after an update collects again instead of pairing a
    // new build with an old text.
    NuvariUserDefaultsManager::setObject(build ? std::optional<Value>(Value(*build)) : std::nullopt,
                                         kOsBuildKey);
    MutexLock lock(mutex_);
    webview_ = nullptr;
    userAgent_ = *result;
    return;
  }
  int attempts = 0;
  {
    MutexLock lock(mutex_);
    attempts = collectionAttempts_;
  }
  if (attempts >= kMaxAttempts) return;  // the web view stays held; nothing more this process
  std::weak_ptr<NuvariUserAgentCollector> weak = weak_from_this();
  // The wait grows with the count: the first failure reads 1 and waits 3.0 * 1 seconds, the third
  // reads 3 and waits 9. The fourth has already returned above.
  platform::current().dispatch->background().asyncAfter(3.0 * attempts, [weak] {
    if (auto self = weak.lock()) self->collectUserAgent();
  });
}

std::optional<std::string> NuvariUserAgentCollector::userAgent() const {
  MutexLock lock(mutex_);
  return userAgent_;
}

// Null before the first view is made and again after success; it stays set between failed
// attempts.
std::shared_ptr<platform::RuntimeObject> NuvariUserAgentCollector::webview() const {
  MutexLock lock(mutex_);
  return webview_;
}

// Counts attempts begun, not failures: 0 when the stored user agent was taken, 1 as soon as the
// first collection is requested.
int NuvariUserAgentCollector::collectionAttempts() const {
  MutexLock lock(mutex_);
  return collectionAttempts_;
}

}  // namespace nuvari
