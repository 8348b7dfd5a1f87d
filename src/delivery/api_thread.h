// The sending side of the delivery engine: ZPAPIThread takes one record at a
// time from its apiEventQueue, sends it, retries it with growing pauses until
// the service answered, then deletes its row (the rows of records delivered
// back to back are deleted together, in one transaction). While an event's
// exchange travels it builds and signs the request of the record queued
// next. The event thread creates it and
// is the only producer on its queue; the thread object owns the queue and
// the ledger of records handed over to it.
//
// Shared with the event thread (thread "ZPEventThread"):
//   - apiEventQueue (the queue's own lock);
//   - the HandOverLedger below (its own mutex, atomic counters);
//   - failedLastSend (ZPEventThread::failedLastSend, atomic);
//   - reads of the event thread's currentTimeout, queuedEvents,
//     batchTimestamp, heartbeatInterval (atomics / its own guard);
//   - the database (ZPDB serialises every statement).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delivery/queue.h"
#include "util/mutex.h"

namespace nuvari {

class ZPEventThread;
class ZPDB;

// The records handed to the API thread and not finished yet, with the
// event rows they carry. Keeps the event thread's decisions ("was anything
// ever handed over", "is this arriving object one that is still out")
// without holding every record ever sent. Any thread; one mutex.
class HandOverLedger {
 public:
  // Notes `item` as handed over, carrying the event rows `rows` and
  // `records` records in memory (a batch counts its members).
  void handOver(const QueueItem* item, std::vector<int64_t> rows, size_t records);
  // True when `item` was handed over and is not finished.
  bool contains(const QueueItem* item) const;
  // Forgets `item` (delivered or dropped); no effect when unknown.
  void finish(const QueueItem* item);
  // True from the first handOver on.
  bool everHandedOver() const { return everHandedOver_.load(); }
  // Records in memory on the sending side (queued or being sent).
  size_t recordsInFlight() const { return recordsInFlight_.load(); }

  // Reloading rows from the database while the API thread deletes rows:
  // between beginReload() and endReload() rows that finish are remembered,
  // so that a row read just before its deletion is not taken up again.
  void beginReload();
  // Ends the reload; returns which of `rows` are still out or finished
  // since beginReload().
  std::unordered_set<int64_t> endReload(const std::vector<int64_t>& rows);

 private:
  struct Entry {
    std::vector<int64_t> rows;
    size_t records = 0;
  };
  mutable Mutex mutex_;
  std::unordered_map<const QueueItem*, Entry> out_ GUARDED_BY(mutex_);
  std::unordered_set<int64_t> rowsOut_ GUARDED_BY(mutex_);
  bool reloading_ GUARDED_BY(mutex_) = false;
  std::unordered_set<int64_t> finishedDuringReload_ GUARDED_BY(mutex_);
  std::atomic<bool> everHandedOver_{false};
  std::atomic<size_t> recordsInFlight_{0};
};

class ZPAPIThread {
 public:
  // Creates the thread object with an empty apiEventQueue; not started.
  explicit ZPAPIThread(ZPEventThread& eventThread);
  // Stops and joins the thread (tests only; the library never stops it).
  ~ZPAPIThread();
  ZPAPIThread(const ZPAPIThread&) = delete;
  ZPAPIThread& operator=(const ZPAPIThread&) = delete;

  // Starts the thread "ZPAPIThread" running main(); once.
  void start();
  // Asks the loop to end, wakes it and joins it (tests only). A record being
  // sent finishes its exchange first. Idempotent.
  void stop();

  Queue& apiEventQueue() { return apiEventQueue_; }
  ZPEventThread& eventThread() { return eventThread_; }
  HandOverLedger& ledger() { return ledger_; }

  // Deletes the rows of delivered records and batches (one transaction for
  // several), then lets `ledger` forget them. The thread that deletes them.
  static void deleteRows(ZPDB& db, HandOverLedger& ledger,
                         const std::vector<std::shared_ptr<QueueItem>>& items);

  // Loop state, for inspection.
  bool failedLastPull() const { return failedLastPull_.load(); }
  double failureDelaySeconds() const { return failureDelaySeconds_.load(); }
  // One-second pauses taken so far waiting for the tracking answer.
  int64_t trackingWaitPauses() const { return trackingWaitPauses_.load(); }

 private:
  void main();
  // One pass of the loop; false when stopping.
  bool runOnce();
  void trackingAuthorizationWait();
  // Sleeps `seconds` of platform time, or less when stop() is called.
  void pause(double seconds);
  // The record is done (outcome >= 0, or not a record): delete its row(s)
  // when deletable and stored, clear the retry counter, forget it.
  void finishHeld(bool delivered);
  // Lets the journal forget records of `item` it kept for want of a row.
  static void releaseJournalPins(const QueueItem* item);
  // Deletes the rows of the delivered records in acknowledged_ (one
  // transaction) and forgets the records.
  void deleteAcknowledged();
  // Runs while an event's exchange travels: the record queued next builds
  // its request (prepareSend).
  void whileSending();

  ZPEventThread& eventThread_;
  Queue apiEventQueue_;
  HandOverLedger ledger_;

  // Owned by the API thread's loop only.
  std::shared_ptr<QueueItem> held_;
  // Delivered records whose rows are not deleted yet: they go together once
  // nothing waits to be sent, before a retry pause, or when the group is full.
  std::vector<std::shared_ptr<QueueItem>> acknowledged_;
  double sendRetryDelay_;
  bool firstPass_ = true;
  // The queued record whose request whileSending() built, kept for its send
  // right after the exchange it was built during, dropped otherwise.
  std::shared_ptr<QueueItem> prepared_;
  const std::function<void()> whileSending_;

  std::atomic<bool> failedLastPull_{false};
  std::atomic<double> failureDelaySeconds_;
  std::atomic<int64_t> trackingWaitPauses_{0};

  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::thread thread_;
};

}  // namespace nuvari
