// The facade's internal operations: the session decisions, the once-per-
// process start of the infrastructure, the facade's own process-wide values
// (those the delivery engine does not read) and a reset for tests. Used by
// the facade's implementation files, the host and the tests; any thread.
// The shared session values live in SessionContext; this holds the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/config.h"

namespace nuvari {

class EventIntake;
class Queue;
class ZPEventThread;

class NuvariInternal {
 public:
  // Class initialisation: on the first call of any facade operation, sets
  // the records' environment and subscribes to the app's life cycle. Cheap
  // after the first call.
  static void ensureInitialized();
  // Gives purchase tracking its way to report and reads what it still owes
  // (part of the class initialisation).
  static void connectStore();
  // A new platform was installed: the next call subscribes to its life cycle.
  static void platformChanged();

  // Session decisions (see nuvari.h for the public entry points).
  static void startNewSessionOrContinueSavedSession(const std::string& key, const std::string& secret,
                                                    std::function<void()> after = nullptr);
  // The plain start: decides once per process, also when app threads race
  // (the first caller decides; the others return at once while it does).
  static void startOnce(const std::string& key, const std::string& secret);
  static void reStartSession(const std::string& key, const std::string& secret);
  // The app was opened by `link` on the link path: hands the link and the
  // handler to the link handling, marks the app as opened with a deep link
  // and starts a new session whatever the session timeout says.
  static void openWithDeepLink(const std::string& key, const std::string& secret, const std::string& link,
                               const NuvariLinksHandler& handler, int64_t shortLinkResolveTimeout);
  static void resumePreviousSession(const std::string& key, const std::string& secret);
  // Runs the first-launch pasteboard check, then `done` (maybe later, on a
  // platform thread).
  static void copyFromPasteboard(std::function<void()> done);
  static void processReferralURL(const std::optional<std::string>& url);
  static bool referred();

  // The stop-all-tracking switch. It is persisted; the facade keeps a copy,
  // current as the app changes it, and reads it again when an app extension
  // changed the shared suite (the switch is checked on every report, so it
  // must be cheap: a change stamp, not a read of the store).
  static bool trackingStopped();
  static void setTrackingStopped(bool stopped);

  // Once-per-process creation of the database and the event thread; runs
  // on the platform's background queue (scheduled by the first session
  // start). Blocks while it builds.
  static void startSDK();

  // The event thread, or null before startSDK() created it.
  static std::shared_ptr<ZPEventThread> thread();
  static std::shared_ptr<Queue> eventQueue();
  static int32_t minSessionDuration();
  static bool wasAppInBackground();

  // The event path of Nuvari::event(name, args) for the facade's other
  // operations, telling what became of the report: queued, not possible
  // before the first session, or ignored (no name, tracking stopped).
  enum class Reported { Queued, NoSession, Ignored };
  static Reported reportEvent(std::string_view name, const Map* args);

  // The one way every report takes: hands a record (or control word) built
  // by the facade to the intake, which journals a record before it returns,
  // or to the event queue when there is no intake. Returns whether it was
  // taken (false before the first session start: no queue yet).
  static bool push(std::shared_ptr<class QueueItem> item);
  // The same with the intake and queue the caller already read.
  static bool push(const std::shared_ptr<EventIntake>& intake, const std::shared_ptr<Queue>& queue,
                   std::shared_ptr<class QueueItem> item);

  // Waits until the work scheduled on the platform's background and main
  // queues so far has run (the host and tests use it to order their steps).
  // Blocks; never call it from those queues.
  static void drainQueues();
  // Tests: drops the facade's state and that of the services it uses, so
  // that a test with a fresh sandbox starts like a new process. An event
  // thread already running cannot be stopped; it is stopped when the engine
  // offers that, otherwise left to idle on its old queue.
  static void resetForTesting();
  // Tests: while held, the first session start does not create the database
  // and the delivery threads, so that what the facade queues stays in the
  // event queue for inspection.
  static void holdInfrastructureForTesting(bool hold);
};

}  // namespace nuvari
