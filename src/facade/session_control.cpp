// Session control: class initialisation, the session-start operations, the
// decision between a new, a continued and a resumed session, the life-cycle
// hooks, endSession and the once-per-process start of the infrastructure.
#include <mutex>

#include "admon/batch_manager.h"
#include "config/config_manager.h"
#include "config/feature_flags_manager.h"
#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "facade/saved_session.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "links/link_url.h"
#include "links/links_utils.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "requests/record_environment.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "skan/skan_manager.h"
#include "storage/storage_status.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "store/zp_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

// Clipboard text is kept only when it contains this marker somewhere; other text is dropped after
// the search.
constexpr const char* kPasteboardMarker = "__nuvari_ddl__";

// The facade's own values; the shared ones live in SessionContext.
struct FacadeState {
  // In seconds, compared with the time since the last pause.
  std::atomic<int32_t> sessionTimeout{60};
  // Set on entering the background and cleared on becoming active, so the first activation of a
  // process, with no background before it, makes no session decision.
  std::atomic<bool> wasAppInBackground{false};
  std::atomic<bool> referred{false};
  std::atomic<int32_t> minSessionDuration{5};

  Mutex threadMutex;  // guards `thread`; creation also holds the facade mutex
  std::shared_ptr<ZPEventThread> thread GUARDED_BY(threadMutex);

  Mutex initMutex;
  std::atomic<bool> initialized{false};
  // While set, scheduleStartSDK() queues nothing, so a session start alone creates no event
  // thread.
  std::atomic<bool> holdInfrastructure{false};
  // Set while startOnce() is deciding, so that a second start arriving meanwhile returns without
  // doing anything.
  std::atomic<bool> startPending{false};

  Mutex stopMutex;                   // orders writes of the switch and its copy
  std::atomic<int> stopCache{-1};    // -1 not read yet, else 0 / 1
  std::atomic<uint64_t> stopStamp{0};  // the store's change stamp when stopCache was read
};

// Allocated once and never deleted, so background tasks and life-cycle callbacks that still run
// during process exit find valid mutexes and atomics.
FacadeState& state() {
  static FacadeState* const s = new FacadeState();
  return *s;
}

SessionContext& context() { return SessionContext::shared(); }

double now() { return platform::current().clock->now(); }

// The first session start of the process (with the facade mutex held): the
// event queue, and the intake with its journal, so that reports are
// kill-proof from the first one on.
void createEventQueue(const std::string& secret) {
  auto queue = std::make_shared<Queue>();
  std::shared_ptr<EventIntake> intake = EventIntake::open(queue, ZPDB::journalDirectory(secret));
  // Runs before the context hands out the intake, so no report can enter through push() ahead of
  // it.
  ZPEventThread::takeUpNumbering(*intake);
  // The queue goes in first: a push() between these two calls finds no intake yet and falls back
  // to this queue.
  context().setEventQueue(queue);
  context().setIntake(std::move(intake));
}

// startSDK() locks the facade mutex itself, so both session starts call this only after they have
// released it. The work runs on the background queue and does not hold up the caller.
void scheduleStartSDK() {
  if (state().holdInfrastructure.load()) return;
  platform::current().dispatch->background().async([] { NuvariInternal::startSDK(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Class initialisation
// ---------------------------------------------------------------------------

void NuvariInternal::ensureInitialized() {
  // Double-checked: the acquire load pairs with the release store at the end, so a thread that
  // sees true also sees the hooks in place. The second check, under the mutex, keeps two racing
  // first calls from subscribing to the life cycle twice.
  FacadeState& s = state();
  if (s.initialized.load(std::memory_order_acquire)) return;
  MutexLock lock(s.initMutex);
  if (s.initialized.load(std::memory_order_relaxed)) return;
  RecordEnvironment& env = recordEnvironment();
  // Both hooks fetch the shared context when they are called and capture no pointer to it.
  env.nextSequenceNumber = [] { return SessionContext::shared().nextSequenceNumber(); };
  env.allowAutoIAPComplete = [] { return SessionContext::shared().allowAutoIAPComplete(); };
  platform::current().lifecycle->subscribe([](platform::LifecycleEvent event) {
    // Every event other than entering the background is taken as becoming active.
    if (event == platform::LifecycleEvent::DidEnterBackground) {
      Nuvari::applicationDidEnterBackground();
    } else {
      Nuvari::applicationDidBecomeActive();
    }
  });
  connectStore();
  s.initialized.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Decisions
// ---------------------------------------------------------------------------

void NuvariInternal::startNewSessionOrContinueSavedSession(const std::string& key, const std::string& secret,
                                                           std::function<void()> after) {
  // The clipboard check comes first and may finish in a pasteboard callback, so the decision may
  // run after this method has returned. That is why key, secret and `after` are captured by value.
  copyFromPasteboard([key, secret, after = std::move(after)] {
    const double elapsed = platform::current().clock->absoluteNow() - ZpUtils::getLastSessionPauseTime();
    // With a timeout of 60, a pause of 61 seconds starts a new session and one of exactly 60 does
    // not. Within the timeout, a session still in memory simply goes on, while a fresh process,
    // which has none, tries the saved one.
    if (elapsed > static_cast<double>(state().sessionTimeout.load())) {
      reStartSession(key, secret);
    } else if (!context().currentSession()) {
      resumePreviousSession(key, secret);
    }
    // Runs whichever branch was taken, even if no session was started; startOnce() relies on this
    // to release its flag.
    if (after) after();
  });
}

void NuvariInternal::startOnce(const std::string& key, const std::string& secret) {
  if (context().sessionStart()) return;
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on.
  if (!state().startPending.compare_exchange_strong(expected, true)) return;
  // Checked again because another start may have finished, and released the flag, between the
  // first check and the exchange. Without this the running session would be restarted at once.
  if (context().sessionStart()) {
    state().startPending.store(false);
    return;
  }
  // Released after the decision: a start that started nothing (tracking
  // stopped, no key) leaves the way open for a later one.
  startNewSessionOrContinueSavedSession(key, secret, [] { state().startPending.store(false); });
}

void NuvariInternal::openWithDeepLink(const std::string& key, const std::string& secret, const std::string& link,
                                      const NuvariLinksHandler& handler, int64_t shortLinkResolveTimeout) {
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  // The link and its handler are registered, and the opening marked, before the session starts.
  // Unlike startOnce(), this goes straight to reStartSession(): the pause time, a saved session
  // and the clipboard play no part.
  links.setNuvariLink(link, handler, shortLinkResolveTimeout);
  links.appOpenedWithDeepLink();
  reStartSession(key, secret);
}

void NuvariInternal::reStartSession(const std::string& key, const std::string& secret) {
  SessionContext& ctx = context();
  // While tracking is stopped only the credentials are kept. The session start is left as it was,
  // so if there was none a later startOnce() can still begin one.
  if (NuvariInternal::trackingStopped()) {
    ctx.setCredentials(key, secret);
    return;
  }
  if (key.empty() || secret.empty()) return;
  bool first = false;
  {
    MutexLock lock(ctx.facadeMutex());
    // Read before setSessionStart() below and under the same lock; otherwise two concurrent starts
    // could each create a queue, or none would.
    first = !ctx.sessionStart().has_value();
    if (first) createEventQueue(secret);
    ctx.setSessionStart(now());
    ctx.setCredentials(key, secret);
    // A new session numbers from 0 again, whereas resumePreviousSession() takes up the stored
    // number.
    ctx.setSequenceNumber(0);
  }
  // The callback sends the session record through push(), which needs the queue or intake set
  // above. The facade mutex is already released here.
  ZPEventThread::createSession_uuid([](const std::shared_ptr<ZPSession>& session) { NuvariInternal::push(session); });
  if (first) scheduleStartSDK();
  ZpStore::sessionStarted();
}

// Continues the session saved on entering the background, or starts a new one when none is usable.
// Unlike reStartSession(), it pushes no session record, since the session goes on under its old
// id.
void NuvariInternal::resumePreviousSession(const std::string& key, const std::string& secret) {
  if (key.empty() || secret.empty()) return;
  SessionContext& ctx = context();
  std::shared_ptr<ZPSession> saved = ZpUtils::getSavedSession(key, secret);
  if (!saved) {
    reStartSession(key, secret);
    return;
  }
  // getSavedSession() has already put the old id into the context; the record and the last
  // sequence number complete the state.
  ctx.setCurrentSession(saved);
  ctx.setSequenceNumber(ZpUtils::getLastSequenceNumber());
  bool first = false;
  {
    MutexLock lock(ctx.facadeMutex());
    first = !ctx.sessionStart().has_value();
    if (first) createEventQueue(secret);
    // The start becomes the time of this resume, so sessionDuration() counts from here. The record
    // keeps its saved timestamp, from which endSession() computes its delta.
    ctx.setSessionStart(now());
    ctx.setCredentials(key, secret);
  }
  if (first) scheduleStartSDK();
  ZpStore::sessionStarted();
}

void NuvariInternal::copyFromPasteboard(std::function<void()> done) {
  // Cleared first, so that text from an earlier start does not survive when the conditions below
  // fail or no marker is found.
  ZpID::setPasteboardData(std::nullopt);
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  platform::Pasteboard* pasteboard = platform::current().pasteboard.get();
  // The clipboard is touched only on a first install, with attribution switched on in the
  // configuration and a pasteboard present. Every path must end in done(), because the session
  // decision waits in it.
  if (!config || !config->clipboardAttribution() || !ZpUtils::isFirstInstall() || pasteboard == nullptr) {
    done();
    return;
  }
  auto readMarker = [pasteboard] {
    std::optional<std::string> text = pasteboard->string();
    if (text && text->find(kPasteboardMarker) != std::string::npos) ZpID::setPasteboardData(*text);
  };
  // From version 14 on, reading clipboard text shows the user a notice, so the text is read only
  // after a probable web URL has been detected.
  if (ZpUtils::isPlatformVersionAtLeast(14)) {
    // `done` is moved into the callback and must not be used afterwards, hence the return below.
    pasteboard->detectProbableWebURL([readMarker, done = std::move(done)](bool detected) {
      if (detected) readMarker();
      done();
    });
    return;
  }
  readMarker();
  done();
}

void NuvariInternal::processReferralURL(const std::optional<std::string>& url) {
  FacadeState& s = state();
  // Once set, the flag stays, and later URLs are not even parsed.
  if (s.referred.load() || !url) return;
  const std::optional<links::LinkUrl> parsed = links::parseUrl(*url);
  // The host is lower-cased for the comparison, so "ZPRefer" matches too.
  if (parsed && links::toLower(parsed->host) == "zprefer") s.referred.store(true);
}

// Forgets what was tied to the previous platform: the next ensureInitialized() subscribes to the
// current life-cycle source, and the next trackingStopped() reads the store again.
void NuvariInternal::platformChanged() {
  FacadeState& s = state();
  {
    MutexLock lock(s.initMutex);
    s.initialized.store(false);
  }
  s.stopCache.store(-1);
}

bool NuvariInternal::referred() { return state().referred.load(); }

bool NuvariInternal::trackingStopped() {
  FacadeState& s = state();
  const int cached = s.stopCache.load(std::memory_order_acquire);
  // An app extension may switch tracking through the shared suite: the copy
  // holds while the store's change stamp stays where it was.
  if (cached >= 0 && NuvariUserDefaultsManager::externalChangeStamp() == s.stopStamp.load()) return cached == 1;
  MutexLock lock(s.stopMutex);
  // The stamp is read before the value. If a change falls between the two reads, the stored stamp
  // is already old and the next call reads again; the other order would keep an old value under a
  // new stamp.
  const uint64_t stamp = NuvariUserDefaultsManager::externalChangeStamp();
  const bool stopped = ZpUtils::getStopAllTracking();
  s.stopStamp.store(stamp);
  // Stored after the stamp and with release order, so a reader that sees this value also sees its
  // stamp or a later one.
  s.stopCache.store(stopped ? 1 : 0, std::memory_order_release);
  return stopped;
}

void NuvariInternal::setTrackingStopped(bool stopped) {
  FacadeState& s = state();
  // The same mutex as in the refresh of trackingStopped(): without it a refresh could read the old
  // setting and write it over the copy made here. The stamp is left alone; if it is out of date,
  // the next query goes to the store.
  MutexLock lock(s.stopMutex);
  ZpUtils::setStopAllTracking(stopped);
  s.stopCache.store(stopped ? 1 : 0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Infrastructure
// ---------------------------------------------------------------------------

void NuvariInternal::startSDK() {
  platform::setCurrentThreadName("startSDK");
  SessionContext& ctx = context();
  FacadeState& s = state();
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  std::optional<std::string> installedNdid;
  {
    MutexLock lock(ctx.facadeMutex());
    if (!NuvariFeatureFlagsManager::isRefreshNeeded()) NuvariFeatureFlagsManager::useCachedFeatureFlagsConfig();
    // Written only when absent, because trackingAuthorizationWaitLeft() measures its waiting time
    // from this moment.
    if (!NuvariUserDefaultsManager::containsKey("first_session_time")) {
      NuvariUserDefaultsManager::setInteger(ZpUtils::getCurrentUnixTimestamp(), "first_session_time");
    }
    if (!NuvariUserDefaultsManager::containsKey("pidfv")) {
      // Without a usable identifier nothing is written, so a later run tries again.
      if (std::optional<std::string> idfv = ZpUtils::IDFV()) {
        NuvariUserDefaultsManager::setObject(Value(*idfv), "pidfv");
      }
    }
    // The first custom id stored wins: once the entry exists, a different id in the configuration
    // is ignored.
    if (config && !NuvariUserDefaultsManager::containsKey("ndid")) {
      if (std::optional<std::string> ndid = config->customNdid()) {
        NuvariUserDefaultsManager::setObject(Value(Map{{"keySpace", "ndid"}, {"uniqueId", *ndid}}), "ndid");
        NuvariUserDefaultsManager::setObject(Value("1"), "cs");
        installedNdid = *ndid;
      }
    }
    bool needThread = false;
    {
      // The thread mutex is held just for this look. The database and the thread are built under
      // the facade mutex alone, so callers of thread() do not wait for them.
      MutexLock threadLock(s.threadMutex);
      needThread = !s.thread;
    }
    if (needThread) {
      const std::shared_ptr<const ApiCredentials> credentials = ctx.credentials();
      // A database that is already open is reused. Otherwise it is opened with the credentials,
      // which both session starts set before they schedule this run.
      ZPDB& database = ZPDB::instance() != nullptr ? *ZPDB::instance()
                                                   : ZPDB::initWithKey(credentials->apiKey, credentials->apiSecret);
      // The remote configuration's init handler starts a sending run of
      // aggregated ad revenue.
      NXConfigManager::createInstance([&database] {
        NXBatchManager::setupBatchManager(std::make_shared<NXBatchManagerPersistantStorage>(&database));
        if (std::shared_ptr<NXBatchManager> batches = NXBatchManager::instance()) batches->processEvents();
      });
      auto thread = std::make_shared<ZPEventThread>(database);
      // Interval and batching are set before the thread is published, and it is published before
      // start(), so thread() can already return it when its work begins.
      thread->setBatchInterval(static_cast<double>(ctx.batchInterval()));
      thread->setBatchesEvents(ctx.batchesEvents());
      {
        MutexLock threadLock(s.threadMutex);
        s.thread = thread;
      }
      thread->start();
    }
  }
  // Only the run that stored the custom id reports it. The handler is application code, so it is
  // queued after the facade mutex has been released and cannot run while that is held by this
  // method.
  if (installedNdid && config) {
    if (NuvariConfig::NdidHandler handler = config->didSetNdidHandler()) {
      platform::current().dispatch->background().async(
          [handler = std::move(handler), ndid = *installedNdid] { handler(ndid); });
    }
  }
}

// Null until startSDK() has created the thread. The caller becomes a shared owner, so the object
// outlives a concurrent resetForTesting().
std::shared_ptr<ZPEventThread> NuvariInternal::thread() {
  FacadeState& s = state();
  MutexLock lock(s.threadMutex);
  return s.thread;
}

std::shared_ptr<Queue> NuvariInternal::eventQueue() { return context().eventQueue(); }

int32_t NuvariInternal::minSessionDuration() { return state().minSessionDuration.load(); }

bool NuvariInternal::wasAppInBackground() { return state().wasAppInBackground.load(); }

// Prefers the intake, whose journal keeps reports across a kill, and uses the bare queue only when
// there is no intake.
bool NuvariInternal::push(std::shared_ptr<QueueItem> item) {
  SessionContext& ctx = context();
  if (std::shared_ptr<EventIntake> intake = ctx.intake()) return push(intake, nullptr, std::move(item));
  return push(nullptr, ctx.eventQueue(), std::move(item));
}

bool NuvariInternal::push(const std::shared_ptr<EventIntake>& intake, const std::shared_ptr<Queue>& queue,
                          std::shared_ptr<QueueItem> item) {
  if (intake) {
    intake->push(std::move(item));
    return true;
  }
  // With neither intake nor queue, as before the first session start, the item is dropped and the
  // caller gets false.
  if (!queue) return false;
  queue->push(std::move(item));
  return true;
}

// The background queue is drained a second time because tasks on the main queue may have queued
// more work there.
void NuvariInternal::drainQueues() {
  platform::Platform& p = platform::current();
  p.dispatch->background().drain();
  p.dispatch->main().drain();
  p.dispatch->background().drain();
}

void NuvariInternal::holdInfrastructureForTesting(bool hold) { state().holdInfrastructure.store(hold); }

void NuvariInternal::resetForTesting() {
  FacadeState& s = state();
  std::shared_ptr<ZPEventThread> old;
  {
    MutexLock lock(s.threadMutex);
    // Moved out under the mutex and stopped after its release, so stop() does not run while
    // holding the lock that thread() needs.
    old = std::move(s.thread);
  }
  // Stopped before the resets below, because the thread was built on the database that
  // ZPDB::resetForTesting() resets.
  if (old) old->stop();
  old.reset();
  s.sessionTimeout.store(60);
  s.wasAppInBackground.store(false);
  s.referred.store(false);
  s.minSessionDuration.store(5);
  s.holdInfrastructure.store(false);
  s.startPending.store(false);
  s.stopCache.store(-1);
  {
    MutexLock lock(s.initMutex);
    s.initialized.store(false);
  }
  SessionContext::resetForTesting();
  ZPEventThread::resetForTesting();
  resetRecordEnvironmentForTesting();
  ZpID::resetForTesting();
  ZPDB::resetForTesting();
  StorageStatus::shared().resetForTesting();
  NuvariLinksUtils::resetForTesting();
  NXConfigManager::resetSharedInstance();
  NXBatchManager::resetBatchManager();
  SkanManager::resetForTesting();
  ZpStore::resetForTesting();
  NuvariUserDefaultsManager::resetForTesting();
  ZpUtils::resetPrefsForTesting();
  log::follow(nullptr);
}

// ---------------------------------------------------------------------------
// Public session operations
// ---------------------------------------------------------------------------

void Nuvari::startSession(const std::string& key, const std::string& secret) {
  NuvariInternal::ensureInitialized();
  NuvariInternal::startOnce(key, secret);
}

void Nuvari::startSession(const std::string& key, const std::string& secret, const Map& launchOptions) {
  NuvariInternal::ensureInitialized();
  std::optional<std::string> url;
  if (const Value* v = launchOptions.find(kLaunchOptionsURLKey); v && v->isString()) url = *v->string();
  NuvariInternal::startOnce(key, secret);
  // Runs whether or not this call started a session, since startOnce() does not tell.
  NuvariInternal::processReferralURL(url);
}

void Nuvari::startSessionWithLaunchURL(const std::string& key, const std::string& secret, const std::string& url) {
  NuvariInternal::ensureInitialized();
  if (url.empty()) {
    startSession(key, secret);
    return;
  }
  // Held before startOnce(), because the session may be created and pushed within that call.
  holdLaunchUrlQuery(url);
  NuvariInternal::startOnce(key, secret);
}

bool Nuvari::startSession(const std::string& key, const std::string& secret, const Map& launchOptions,
                          NuvariLinksHandler handler, int64_t shortLinkResolveTimeout,
                          std::optional<std::vector<std::string>> /*domains*/) {
  NuvariInternal::ensureInitialized();
  // With a session already started, neither the link nor the handler is registered. True is
  // returned only when a link from the launch options was opened.
  if (context().sessionStart()) return false;
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  if (!launchOptions.empty()) {
    std::optional<std::string> link = getLinkFromLaunchOptions(launchOptions);
    if (link && !link->empty()) {
      NuvariInternal::openWithDeepLink(key, secret, *link, handler, shortLinkResolveTimeout);
      return true;
    }
  }
  // The handler is registered even without a link, and before the session starts.
  links.setNuvariLink(std::nullopt, handler, shortLinkResolveTimeout);
  startSession(key, secret, launchOptions);
  return false;
}

bool Nuvari::startSession(const std::string& key, const std::string& secret, const NuvariUserActivity& activity,
                          NuvariLinksHandler handler, int64_t shortLinkResolveTimeout,
                          std::optional<std::vector<std::string>> /*domains*/) {
  NuvariInternal::ensureInitialized();
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  // This overload checks for an earlier deep link and not for a session start, so a link can
  // replace a running session here, though only if none has opened the app before.
  if (links.didAppOpenWithDeepLink()) return false;
  std::optional<std::string> link = getLinkFromUserActivity(&activity);
  if (link && !link->empty()) {
    NuvariInternal::openWithDeepLink(key, secret, *link, handler, shortLinkResolveTimeout);
    return true;
  }
  links.setNuvariLink(std::nullopt, handler, shortLinkResolveTimeout);
  startSession(key, secret);
  return false;
}

std::optional<std::string> Nuvari::getLinkFromLaunchOptions(const Map& launchOptions) {
  // An entry that is empty or not a string does not end the search; the user-activity dictionary
  // is tried next.
  if (const Value* url = launchOptions.find(kLaunchOptionsURLKey); url && url->isString() && !url->string()->empty()) {
    return *url->string();
  }
  if (const Value* dict = launchOptions.find(kLaunchOptionsUserActivityDictionaryKey); dict && dict->isMap()) {
    const Value* activity = dict->get(kLaunchOptionsUserActivityKey);
    if (activity == nullptr || !activity->isMap()) return std::nullopt;
    NuvariUserActivity a;
    // An entry that is missing or not a string leaves its field at the default. The shared check
    // below then decides, so both ways of receiving an activity follow the same rule.
    if (const Value* t = activity->get("activityType"); t && t->isString()) a.activityType = *t->string();
    if (const Value* w = activity->get("webpageURL"); w && w->isString()) a.webpageURL = *w->string();
    return getLinkFromUserActivity(&a);
  }
  return std::nullopt;
}

std::optional<std::string> Nuvari::getLinkFromUserActivity(const NuvariUserActivity* activity) {
  if (activity == nullptr || activity->activityType != kNuvariActivityTypeBrowsingWeb) return std::nullopt;
  if (activity->webpageURL.empty()) return std::nullopt;
  return activity->webpageURL;
}

void Nuvari::applicationDidEnterBackground() {
  NuvariInternal::ensureInitialized();
  SessionContext& ctx = context();
  // A relaunch compares the pause time with the timeout and, within it, resumes with the sequence
  // number and session saved next.
  ZpUtils::setLastSessionPauseTime();
  ZpUtils::setLastSequenceNumber(ctx.sequenceNumber());
  std::shared_ptr<ZPSession> session = ctx.currentSession();
  // Without a current session this passes null, which clears the previously saved one.
  ZpUtils::saveCurrentSession(session.get());
  NuvariLinksUtils::instance().appMovedToBackgound();
  state().wasAppInBackground.store(true);
  if (std::shared_ptr<NXBatchManager> batches = NXBatchManager::instance()) batches->processEvents();
  // The app may be killed while in the background: what decides a relaunch
  // within the timeout must be on disk now.
  NuvariUserDefaultsManager::sync();
}

void Nuvari::applicationDidBecomeActive() {
  NuvariInternal::ensureInitialized();
  FacadeState& s = state();
  // A deep link starts its session through openWithDeepLink(), so a decision here would be a
  // second one for the same opening.
  if (s.wasAppInBackground.load() && !NuvariLinksUtils::instance().didAppOpenWithDeepLink()) {
    // The credentials of the last start are used again. If they are empty, both the restart and
    // the resume return without beginning a session.
    const std::shared_ptr<const ApiCredentials> credentials = context().credentials();
    NuvariInternal::startNewSessionOrContinueSavedSession(credentials->apiKey, credentials->apiSecret);
  }
  s.wasAppInBackground.store(false);
}

void Nuvari::setSessionTimeout(int32_t seconds) {
  NuvariInternal::ensureInitialized();
  state().sessionTimeout.store(seconds);
}

int32_t Nuvari::sessionTimeout() { return state().sessionTimeout.load(); }

void Nuvari::setMinSessionDuration(int32_t seconds) {
  NuvariInternal::ensureInitialized();
  state().minSessionDuration.store(seconds);
}

void Nuvari::endSession() {
  NuvariInternal::ensureInitialized();
  SessionContext& ctx = context();
  // Without an event thread the call does nothing, which includes the short time between a first
  // start and the end of startSDK().
  if (NuvariInternal::trackingStopped() || !NuvariInternal::thread() || !ctx.sessionStart()) return;
  std::shared_ptr<ZPSession> session = ctx.currentSession();
  if (!session) return;
  const std::shared_ptr<const ApiCredentials> credentials = ctx.credentials();
  // The event is only pushed; the current session and its start stay set, so sessionStarted()
  // remains true afterwards.
  Map record{{"sessionId", sessionID()},
             {"delta", now() - session->timestamp()},
             {"name", "end_session"},
             {"arguments", "{}"}};
  NuvariInternal::push(std::make_shared<ZPEvent>(credentials->apiKey, credentials->apiSecret, record));
}

bool Nuvari::sessionStarted() { return context().sessionStart().has_value(); }

// Counts from the last start or resume in this process, and is 0.0 before the first.
double Nuvari::sessionDuration() {
  std::optional<double> start = context().sessionStart();
  return start ? now() - *start : 0.0;
}

std::string Nuvari::sessionID() { return context().sessionUuid().value_or(std::string()); }

int64_t Nuvari::getFirstSessionUnixTime() { return NuvariUserDefaultsManager::getInteger("first_session_time"); }

}  // namespace nuvari
