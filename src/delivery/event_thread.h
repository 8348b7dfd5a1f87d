// The buffering side of the delivery engine: ZPEventThread drains the
// facade's event queue, makes every arriving record durable first, buffers
// records, hands them (alone or batched) to the API thread, and produces
// heartbeats. It owns the API thread and, class-level, the session id.
//
// Threads: the state loop runs on the thread "ZPEventThread". The facade
// (app threads) writes batchInterval, batchesEvents, maximumBufferSize and
// noCompression; the API thread reads currentTimeout(), queuedEvents(),
// batchTimestamp(), heartbeatInterval() and database(). All of those are
// atomics or read under listsMutex_. Shared with the API thread as well:
// failedLastSend (atomic), the API queue and its HandOverLedger.
// The state operations and nextEvent() are for the event thread itself;
// tests may call them by hand on an object whose loop was not started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "delivery/api_thread.h"
#include "delivery/queue.h"
#include "util/mutex.h"

namespace nuvari {

class EventIntake;
class ZPDB;
class ZPSession;
class ZPEvent;
class ZPBatchEvent;

struct EventThreadOptions {
  // Records held in memory at most across the buffered and ready lists and
  // the API thread's side (the prefetch adds at most prefetchMax). Stored
  // events beyond it stay in the
  // database only and are read back in order when room frees.
  size_t memoryCap = 500;
  // Records already waiting that one pull takes along and commits together.
  size_t prefetchMax = 512;
  // Create and start the API thread (tests of single states pass false).
  bool startApiThread = true;
};

class ZPEventThread {
 public:
  using Item = std::shared_ptr<QueueItem>;

  // Creation: stores the database, creates the API thread and (unless the
  // options say otherwise) starts it. The state loop itself is not started.
  explicit ZPEventThread(ZPDB& database, EventThreadOptions options = {});
  // Stops and joins both threads (tests only; the library never stops).
  ~ZPEventThread();
  ZPEventThread(const ZPEventThread&) = delete;
  ZPEventThread& operator=(const ZPEventThread&) = delete;

  // Starts the thread "ZPEventThread" running the state loop; once.
  void start();
  // Ends the loop (after the current pass), then stops the API thread.
  // Tests only. Idempotent.
  void stop();

  // The four states; each returns the next state (0..3).
  int recoverEvents();
  int waitForEvents();
  int sendEvents();
  int waitForResponse();

  // Timed pull of the next arrival: records from the journal (those an
  // earlier process left first, skipping any it had stored already), then
  // what waits in the facade's event queue. Items taken together with an
  // earlier one come first. A taken group gets its event indexes and retry
  // counts, the preferences are synced, the group's storable records are
  // written in one transaction, and then the journal's checkpoint moves past
  // them, all before the first is returned. Null after the time limit (or
  // after a 2 s sleep without a queue).
  Item nextEvent(double seconds);

  // How long the next pull may wait (see delivery/retry_schedule.h). Any thread.
  double currentTimeout() const;
  // True while anything is buffered or ready. Any thread.
  bool queuedEvents() const;
  // Doubles the heartbeat period (at most 26000 s) and schedules the next one.
  void resetHeartbeat();

  ZPDB& database() const { return database_; }
  ZPAPIThread& apiThread() { return *apiThread_; }

  int32_t maximumBufferSize() const { return maximumBufferSize_.load(); }
  void setMaximumBufferSize(int32_t n) { maximumBufferSize_.store(n); }
  double batchInterval() const { return batchInterval_.load(); }
  void setBatchInterval(double seconds) { batchInterval_.store(seconds); }
  bool batchesEvents() const { return batchesEvents_.load(); }
  void setBatchesEvents(bool on) { batchesEvents_.store(on); }
  bool noCompression() const { return noCompression_.load(); }
  void setNoCompression(bool on) { noCompression_.store(on); }
  double heartbeatInterval() const { return heartbeatInterval_.load(); }
  void setHeartbeatInterval(double s) { heartbeatInterval_.store(s); }
  double heartbeatTimestamp() const { return heartbeatTimestamp_.load(); }
  void setHeartbeatTimestamp(double t) { heartbeatTimestamp_.store(t); }
  double batchTimestamp() const { return batchTimestamp_.load(); }
  void setBatchTimestamp(double t) { batchTimestamp_.store(t); }

  // Snapshots of the lists (tests and diagnostics). Any thread.
  std::vector<Item> apiBufferedEvents() const;
  std::vector<Item> apiReadyEvents() const;
  // Records held in memory now (prefetch, lists, API side).
  size_t recordsInMemory() const;
  // The same without the prefetch (which has its own bound); the memory
  // cap applies to this.
  size_t heldRecords() const;
  // True while stored events wait in the database only.
  bool hasSpilledEvents() const { return spilled_.load(); }

  // Called by the API thread after it finished a record: wakes this thread
  // when spilled events (or records the journal holds back while the
  // database takes no rows) can be read now. Any thread; never blocks.
  void noteRoomFreed();

  // Delivered records whose rows the API thread leaves to this thread, so
  // that its next exchange does not wait for their delete: they are deleted
  // together on this thread's next pass (a queued wake makes one soon) and
  // then forgotten by the ledger. Moves `items` out and returns true; false,
  // taking nothing, while the state loop does not run, or when more than
  // `limit` records or batches would then wait for their delete (the caller
  // deletes them itself). Any thread; never waits for the database.
  bool takeDelivered(std::vector<Item>& items, size_t limit);
  // Records and batches waiting for this thread to delete their rows.
  size_t deliveredPending() const { return deliveredCount_.load(); }

  // Class-level: the last send failed (both delivery threads write it).
  static bool failedLastSend();
  static void setFailedLastSend(bool failed);

  // Class-level session identity.
  // The current session id; absent before the first new session.
  static std::optional<std::string> session_uuid();
  static void setSession_uuid(std::optional<std::string> uuid);
  // A new session id and its session record (key, secret and start time
  // from the session context, the opening link when it is one of the
  // service's), which becomes the current session. `pushFirst`, when given,
  // queues the record before it becomes current; otherwise the caller
  // pushes it.
  static std::shared_ptr<ZPSession> createSession_uuid(
      const std::function<void(const std::shared_ptr<ZPSession>&)>& pushFirst = nullptr);

  // Before any event index is taken in this process (the facade calls it
  // when it opens the intake): moves the persisted counter past the indexes
  // the last group of an earlier process took, as the journal noted them.
  static void takeUpNumbering(const EventIntake& intake);

  // Clears the class-level values (tests).
  static void resetForTesting();

 private:
  enum class Kind { Session, FlushTrigger, Flush, Wake, Other };
  static Kind classify(const Item& item);

  void main();
  // Records appended to the journal since the last take (at most
  // prefetchMax, and no more than memory has room for while the database
  // takes no rows), without those an earlier process had stored.
  std::vector<Item> takeJournal(EventIntake* intake);
  void numberAndPersist(std::vector<Item>& group);
  // Writes `item` when it is storable and not stored yet.
  void persist(const Item& item);
  // Accepts an arrival (stores it when it is not stored yet, then files it).
  void accept(const Item& item, bool stateOne);
  // A record dropped from memory without a row: its journal entry may go.
  void releaseJournalPin(const QueueItem* item);

  bool spillable(const Item& item) const;
  void spill(const Item& item);
  // Whether a spilled row counted its first attempt in memory only.
  bool spilledUnwritten(int64_t row) const;
  // Reads spilled events back when there is room; true when they went to
  // the ready list (they were spilled before a flush).
  bool maybeReload();
  // Once a backlog that filled memory is gone, gives the freed memory back
  // to the system (the allocator keeps it otherwise).
  void trimWhenDrained();

  void handOver(const Item& item);
  Item makeHeartbeat(const ZPSession& session) const;
  std::shared_ptr<ZPBatchEvent> makeBatch() const;

  void appendBuffered(Item item);
  void moveBufferedToReady();
  void pushFrontReady(Item item);
  size_t bufferedCount() const;
  bool readyEmpty() const;

  // Sleeps `seconds` of platform time, or less when stop() is called.
  void pause(double seconds);
  double now() const;

  ZPDB& database_;
  const EventThreadOptions options_;
  std::unique_ptr<ZPAPIThread> apiThread_;

  std::atomic<int32_t> maximumBufferSize_{1000};
  std::atomic<double> heartbeatInterval_;
  std::atomic<double> heartbeatTimestamp_;
  std::atomic<double> batchInterval_{0.0};
  std::atomic<double> batchTimestamp_;
  std::atomic<bool> batchesEvents_{false};
  std::atomic<bool> noCompression_{false};

  mutable Mutex listsMutex_;
  std::deque<Item> buffered_ GUARDED_BY(listsMutex_);
  std::deque<Item> ready_ GUARDED_BY(listsMutex_);
  // Pulled, numbered and persisted, not yet accepted; event thread only,
  // its size mirrored for recordsInMemory().
  std::deque<Item> prefetch_;
  std::atomic<size_t> prefetchCount_{0};
  // Journal positions an earlier process stored (event thread only): read
  // once, when its first entry comes back, and dropped after the last.
  std::unordered_set<uint64_t> earlierStored_;
  bool earlierStoredLoaded_ = false;
  // Indexes an earlier process gave journal records it did not store
  // (from the journal's note): taken again, in order. Event thread only.
  struct IndexReuse {
    uint64_t firstId = 0;
    uint64_t lastId = 0;
    int64_t nextIndex = 0;
  };
  std::optional<IndexReuse> reuse_;

  // Spilled events: stored rows at or after reloadFrom_ that are not in
  // memory. Event thread only (spilled_ also read by the API thread).
  std::atomic<bool> spilled_{false};
  int64_t reloadFrom_ = 0;
  // Spilled rows whose records counted their first attempt in memory (no
  // retry counter stored), as ranges of row ids, first to last: read back,
  // they count in memory again, so that their delivery writes no preference.
  std::map<int64_t, int64_t> spilledUnwritten_;
  // Set when the buffer was flushed while events were spilled: those read
  // back go to the ready list, not the buffer.
  bool flushSpilled_ = false;
  std::atomic<bool> wakeQueued_{false};

  // Deletes the rows of the records handed back by takeDelivered().
  void deleteDelivered();
  mutable Mutex deliveredMutex_;
  std::vector<Item> delivered_ GUARDED_BY(deliveredMutex_);
  bool takesDelivered_ GUARDED_BY(deliveredMutex_) = false;  // while main() runs
  std::atomic<size_t> deliveredCount_{0};
  std::atomic<bool> deliveredWakeQueued_{false};
  // Set while records wait in the journal for room in memory (the database
  // takes no rows); also read by the API thread.
  std::atomic<bool> journalHeld_{false};
  bool trimPending_ = false;  // event thread only

  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::thread thread_;
};

}  // namespace nuvari
