#include "delivery/event_intake.h"

#include <algorithm>
#include <filesystem>

#include "requests/record_codec.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zpsapi.h"
#include "storage/storage_status.h"

namespace nuvari {

std::shared_ptr<EventIntake> EventIntake::open(std::shared_ptr<Queue> queue, const std::string& journalDirectory,
                                               const JournalOptions& options) {
  std::string why;
  std::unique_ptr<Journal> journal = Journal::open(journalDirectory, options, &why);
  // The diagnostics name the directory the journal lives in: the journal's
  // own name is made from the account secret.
  std::string place = std::filesystem::path(journalDirectory).parent_path().string();
  if (!journal) StorageStatus::shared().failed(StorageStatus::Store::Journal, place, why);
  return std::make_shared<EventIntake>(std::move(queue), std::move(journal), std::move(place));
}

EventIntake::EventIntake(std::shared_ptr<Queue> queue, std::unique_ptr<Journal> journal, std::string directory)
    : queue_(std::move(queue)),
      journal_(std::move(journal)),
      directory_(std::move(directory)),
      wakeToken_(std::make_shared<ControlWord>("journal")),
      durable_(journal_ != nullptr) {}

EventIntake::~EventIntake() = default;

bool EventIntake::durable() const { return durable_.load(std::memory_order_relaxed); }

bool EventIntake::push(std::shared_ptr<QueueItem> item) {
  if (!item) return false;
  if (journal_) {
    if (const auto* record = dynamic_cast<const ZPSAPI*>(item.get())) {
      // One buffer per thread: no allocation once it has grown.
      thread_local std::string buffer;
      buffer.clear();
      if (encodeRecord(*record, buffer)) {
        if (journal_->append(buffer) != 0) {
          if (!durable_.load(std::memory_order_relaxed)) {
            durable_.store(true, std::memory_order_relaxed);
            StorageStatus::shared().works(StorageStatus::Store::Journal);
          }
          wake();
          return true;
        }
        noteMemoryOnly(buffer.size());
      }
    }
  }
  queue_->push(std::move(item));
  return false;
}

void EventIntake::wake() {
  // The entry was committed (sequentially consistent) before the flag is
  // looked at, and the event thread clears the flag before it reads the
  // journal: either it sees this entry or this call queues a wake. A load
  // first keeps the common case (a wake already pending) off the shared
  // cache line's write path.
  if (wakePending_.load(std::memory_order_seq_cst)) return;
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) queue_->push(wakeToken_);
}

void EventIntake::noteMemoryOnly(size_t size) {
  memoryOnly_.fetch_add(1, std::memory_order_relaxed);
  durable_.store(false, std::memory_order_relaxed);
  // A record too large for any segment says nothing about the storage.
  if (!journal_->takesLength(size)) return;
  StorageStatus::shared().failed(StorageStatus::Store::Journal, directory_,
                                 "no room for a new segment: the disk is full or the reader is far behind");
}

std::vector<EventIntake::Arrival> EventIntake::take(size_t max, const std::string& key, const std::string& secret) {
  std::vector<Arrival> out;
  if (!journal_) return out;
  // Cleared before reading: an append that completes after this point
  // queues a new wake.
  wakePending_.exchange(false, std::memory_order_seq_cst);
  journal_->read(max, [&](const JournalEntry& entry) {
    std::shared_ptr<ZPSAPI> record = decodeRecord(entry.bytes, key, secret);
    if (!record) return;
    record->setJournalId(entry.id);
    // An earlier launch's custom-user-id record tells the id it was made
    // with, not the one the app stores now.
    if (entry.earlier) {
      if (auto* custom = dynamic_cast<ZPCustomUserIdEvent*>(record.get())) custom->setSendsMadeWithId(true);
    }
    out.push_back(Arrival{std::move(record), entry.earlier});
  });
  return out;
}

void EventIntake::advanceCheckpoint() {
  if (!journal_) return;
  uint64_t position = journal_->readPosition();
  {
    MutexLock lock(pinsMutex_);
    if (!pins_.empty()) position = std::min(position, *pins_.begin());
  }
  journal_->checkpoint(position);
}

void EventIntake::pin(uint64_t id) {
  if (id == 0) return;
  MutexLock lock(pinsMutex_);
  pins_.insert(id);
}

void EventIntake::release(uint64_t id) {
  if (id == 0) return;
  {
    MutexLock lock(pinsMutex_);
    if (pins_.erase(id) == 0) return;
  }
  wake();  // the event thread moves the checkpoint
}

uint64_t EventIntake::firstIdOfThisProcess() const { return journal_ ? journal_->firstIdOfThisOpen() : 0; }

}  // namespace nuvari
