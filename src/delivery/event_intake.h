// The way in for every report. push() appends the record to the journal
// before it returns, so that the report survives a kill of the app from that
// moment on; the event thread takes the records from the journal, stores
// them in the event database and then moves the journal's checkpoint. When
// no journal can be used (no space, an unusable data directory, the event
// thread too far behind), the record waits in the in-memory event queue
// instead: still delivered, but lost if the app is killed before it is
// stored; the diagnostics say so (storage/storage_status.h).
//
// Threads: push() from any thread (never blocks on storage or the network).
// take(), advanceCheckpoint() and pin() on the event thread only; release()
// from any thread. The intake owns the journal; the queue is shared with the
// event thread, which is woken through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "delivery/queue.h"
#include "storage/journal.h"
#include "util/mutex.h"

namespace nuvari {

class ZPSAPI;
struct ControlWord;

class EventIntake {
 public:
  // The intake over `queue` with the journal in `journalDirectory`; without
  // a journal when it cannot be opened. Blocks on the file system.
  static std::shared_ptr<EventIntake> open(std::shared_ptr<Queue> queue, const std::string& journalDirectory,
                                           const JournalOptions& options = {});
  // `directory` names the journal's place in the diagnostics (the
  // directory it lives in).
  EventIntake(std::shared_ptr<Queue> queue, std::unique_ptr<Journal> journal, std::string directory = {});
  ~EventIntake();
  EventIntake(const EventIntake&) = delete;
  EventIntake& operator=(const EventIntake&) = delete;

  // Any thread. Takes a record (or control word) from the app's side: a
  // record with a journal form is appended to the journal (true: kill-proof
  // on return); anything else goes to the queue (false).
  bool push(std::shared_ptr<QueueItem> item);

  // Whether reports are kill-proof at return now (a journal is in use and
  // took the last record given to it).
  bool durable() const;
  // Any thread: true when the event thread has taken every record appended
  // to the journal so far (always true without a journal).
  bool allTaken() const { return !journal_ || journal_->allRead(); }
  // Records that went to memory because the journal could not take them.
  uint64_t memoryOnlyCount() const { return memoryOnly_.load(); }

  // What the event thread takes from the journal.
  struct Arrival {
    std::shared_ptr<ZPSAPI> record;
    bool earlier = false;  // appended by an earlier process
  };
  // Event thread. Up to `max` records appended since the last call, in
  // order, made with `key` and `secret`. Entries that are no record's form
  // are passed over.
  std::vector<Arrival> take(size_t max, const std::string& key, const std::string& secret);
  // Event thread. Records taken so far are stored now (or pinned): the
  // journal forgets them, except pinned ones and what follows them.
  void advanceCheckpoint();
  // Event thread. The record from journal position `id` could not be
  // stored: the journal keeps it until release(id).
  void pin(uint64_t id);
  // Any thread. A pinned record was delivered or dropped; wakes the event
  // thread, which moves the checkpoint.
  void release(uint64_t id);

  // The first journal position of this process (0 without a journal):
  // positions below it were written by earlier processes.
  uint64_t firstIdOfThisProcess() const;
  // The control word the intake queues to wake the event thread.
  const std::shared_ptr<QueueItem>& wakeToken() const { return wakeToken_; }
  Queue& queue() { return *queue_; }
  Journal* journal() { return journal_.get(); }
  const Journal* journal() const { return journal_.get(); }

 private:
  void wake();
  // The journal did not take an encoded record of `size` bytes.
  void noteMemoryOnly(size_t size);

  const std::shared_ptr<Queue> queue_;
  const std::unique_ptr<Journal> journal_;
  const std::string directory_;
  const std::shared_ptr<QueueItem> wakeToken_;
  // Set by an appender that queued a wake; cleared by the event thread
  // before it reads the journal, so that no append goes unnoticed.
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> durable_;
  std::atomic<uint64_t> memoryOnly_{0};

  mutable Mutex pinsMutex_;
  std::set<uint64_t> pins_ GUARDED_BY(pinsMutex_);
};

}  // namespace nuvari
