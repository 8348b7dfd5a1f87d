#include "delivery/api_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/retry_schedule.h"
#include "delivery/session_context.h"
#include "identity/device_facts.h"
#include "nuvari/config.h"
#include "platform/platform.h"
#include "requests/record_description.h"
#include "requests/zp_batch_event.h"
#include "requests/zpsapi.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/log.h"

namespace nuvari {

// ---- ledger -------------------------------------------------------------------

void HandOverLedger::handOver(const QueueItem* item, std::vector<int64_t> rows, size_t records) {
  MutexLock lock(mutex_);
  for (int64_t r : rows) rowsOut_.insert(r);
  Entry& entry = out_[item];
  entry.rows.insert(entry.rows.end(), rows.begin(), rows.end());
  entry.records += records;
  recordsInFlight_.fetch_add(records);
  everHandedOver_.store(true);
}

bool HandOverLedger::contains(const QueueItem* item) const {
  MutexLock lock(mutex_);
  return out_.count(item) != 0;
}

void HandOverLedger::finish(const QueueItem* item) {
  MutexLock lock(mutex_);
  auto it = out_.find(item);
  if (it == out_.end()) return;
  for (int64_t r : it->second.rows) {
    rowsOut_.erase(r);
    if (reloading_) finishedDuringReload_.insert(r);
  }
  recordsInFlight_.fetch_sub(it->second.records);
  out_.erase(it);
}

void HandOverLedger::beginReload() {
  MutexLock lock(mutex_);
  reloading_ = true;
  finishedDuringReload_.clear();
}

std::unordered_set<int64_t> HandOverLedger::endReload(const std::vector<int64_t>& rows) {
  MutexLock lock(mutex_);
  std::unordered_set<int64_t> held;
  for (int64_t r : rows) {
    if (rowsOut_.count(r) || finishedDuringReload_.count(r)) held.insert(r);
  }
  reloading_ = false;
  finishedDuringReload_.clear();
  return held;
}

// ---- thread -----------------------------------------------------------------

namespace {

std::string retryKey(double timestamp) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", timestamp);
  return buf;
}

// Delivered records and batches whose rows wait to be deleted, at most: the
// records delivered back to back go together, and so many may be sent again
// after a kill.
constexpr size_t kDeleteGroup = 32;

// The record's retry count after a failed attempt: the persisted counter
// before its increment. A count kept in memory only so far is written now.
int64_t countFailure(ZPSAPI& record, const std::string& key) {
  switch (record.retryCounter()) {
    case ZPSAPI::RetryCounter::Unwritten: {
      const int64_t count = record.retryCount().value_or(0) + 1;
      ZpUtils::saveRetryCount(count + 1, key);
      record.setRetryCounter(ZPSAPI::RetryCounter::Stored);
      return count;
    }
    case ZPSAPI::RetryCounter::ReadBack:
      record.setRetryCounter(ZPSAPI::RetryCounter::Stored);
      return ZpUtils::getAndIncrementRetryCountForKey(key, 1);
    case ZPSAPI::RetryCounter::Stored:
      break;
  }
  return ZpUtils::getAndIncrementRetryCountForKey(key);
}

}  // namespace

ZPAPIThread::ZPAPIThread(ZPEventThread& eventThread)
    : eventThread_(eventThread),
      sendRetryDelay_(delivery::kFirstSendRetryDelay),
      whileSending_([this] { whileSending(); }),
      failureDelaySeconds_(delivery::kFirstFailureDelay) {}

ZPAPIThread::~ZPAPIThread() { stop(); }

void ZPAPIThread::start() {
  if (thread_.joinable() || stopping_.load()) return;
  thread_ = std::thread([this] { main(); });
}

void ZPAPIThread::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_.store(true);
  }
  stopCv_.notify_all();
  if (thread_.joinable()) {
    apiEventQueue_.putback(std::make_shared<ControlWord>("wake"));
    thread_.join();
  }
}

void ZPAPIThread::pause(double seconds) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  platform::current().clock->waitFor(stopCv_, lock, seconds, [this] { return stopping_.load(); });
}

void ZPAPIThread::main() {
  pthread_setname_np(pthread_self(), "ZPAPIThread");
  while (!stopping_.load() && runOnce()) {
  }
  deleteAcknowledged();
}

void ZPAPIThread::trackingAuthorizationWait() {
  firstPass_ = false;
  if (!ZpUtils::isPlatformVersionAtLeast(14)) return;
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  if (!config) return;
  const int64_t steps = delivery::trackingWaitSteps(SessionContext::getFirstSessionUnixTime(),
                                                    config->waitForTrackingAuthorizationWithTimeoutInterval(),
                                                    static_cast<int64_t>(platform::current().clock->now()));
  for (int64_t i = 0; i < steps && !stopping_.load(); ++i) {
    if (!ZpUtils::isTrackingAuthorizationUndetermined()) break;
    trackingWaitPauses_.fetch_add(1);
    pause(1.0);
  }
}

bool ZPAPIThread::runOnce() {
  if (firstPass_) trackingAuthorizationWait();
  if (stopping_.load()) return false;
  const double timeout = eventThread_.currentTimeout();

  if (!held_) {
    // Nothing more to send right now: the rows of what was delivered go.
    if (!acknowledged_.empty() && apiEventQueue_.count() == 0) deleteAcknowledged();
    SessionContext& context = SessionContext::shared();
    delivery::ApiPullInputs in;
    in.eventTimeout = timeout;
    in.failedLastPull = failedLastPull_.load();
    in.failedLastSend = ZPEventThread::failedLastSend();
    in.facadeBatchesEvents = context.batchesEvents();
    in.facadeBatchInterval = context.batchInterval();
    in.queuedEvents = eventThread_.queuedEvents();
    in.now = platform::current().clock->now();
    in.batchTimestamp = eventThread_.batchTimestamp();
    in.failureDelaySeconds = failureDelaySeconds_.load();
    in.heartbeatInterval = eventThread_.heartbeatInterval();
    held_ = apiEventQueue_.newPullWithTimeout(delivery::apiPullTimeout(in));
    if (!held_) {
      failedLastPull_.store(true);
      failureDelaySeconds_.store(failureDelaySeconds_.load() * 2.0);
      return true;
    }
  }
  if (stopping_.load()) return false;

  failedLastPull_.store(false);
  ZPEventThread::setFailedLastSend(false);
  failureDelaySeconds_.store(delivery::kFirstFailureDelay);

  auto* event = dynamic_cast<ZPAPIEvent*>(held_.get());
  if (!event) {
    finishHeld(false);
    return true;
  }
  auto* record = dynamic_cast<ZPSAPI*>(held_.get());
  // The name of the record's persisted retry counter, written out only when
  // the counter is touched.
  auto key = [record] { return retryKey(record ? record->timestamp() : 0.0); };
  // A request built during the exchange before serves the record sent right
  // after it; any other record sent between makes it stale.
  if (prepared_ && prepared_ != held_) dynamic_cast<ZPAPIEvent&>(*prepared_).discardPreparedSend();
  prepared_.reset();
  // An event's answer changes nothing but preferences, which a request
  // built meanwhile checks before it goes; other records send on their own.
  const int32_t outcome = event->sendWhileWaiting(whileSending_);
  if (outcome < 0) {
    ZPEventThread::setFailedLastSend(true);
    if (record) record->setRetryCount(countFailure(*record, key()));
    NUVARI_LOG(Warn, describeRecord(*held_), " kept: no usable answer, sending again in ", sendRetryDelay_, " s");
    deleteAcknowledged();
    pause(sendRetryDelay_);
    sendRetryDelay_ = delivery::nextSendRetryDelay(sendRetryDelay_, failureDelaySeconds_.load());
    return true;  // keeps holding the record
  }
  ZPEventThread::setFailedLastSend(false);
  // A record kept in memory only (storage could not take it) has no row.
  const bool hasRows = !record || record->rowId() != 0 || dynamic_cast<const ZPBatchEvent*>(held_.get());
  NUVARI_LOG(Debug, describeRecord(*held_), outcome > 0 ? " delivered" : " refused, not sent again",
             hasRows ? "; its row is deleted" : "");
  // A record delivered at its first attempt has no stored counter; nor has a
  // batch (made at hand-over, never stored) that no attempt failed for.
  const bool batch = dynamic_cast<const ZPBatchEvent*>(held_.get()) != nullptr;
  const bool counterWritten = !record || (record->retryCounter() != ZPSAPI::RetryCounter::Unwritten &&
                                          !(batch && !record->retryCount()));
  if (counterWritten) ZpUtils::resetRetryCountForKey(key());
  finishHeld(true);
  sendRetryDelay_ = delivery::kFirstSendRetryDelay;
  return true;
}

void ZPAPIThread::finishHeld(bool delivered) {
  // Before the delete: a delivered batch forgets its members.
  releaseJournalPins(held_.get());
  if (delivered) {
    auto* stored = dynamic_cast<ZPAPIDatabase*>(held_.get());
    auto* event = dynamic_cast<ZPAPIEvent*>(held_.get());
    // Its rows go with the next group of deletes (one transaction). The
    // ledger keeps the record out until then, so that a reload of the event
    // thread never takes up a row that was delivered. A kill before the
    // delete sends it again; it is never lost.
    // A batch goes at once: it holds many records (and deletes its members
    // in one transaction of its own), and its room is wanted back.
    if (stored && event && stored->deletable() && event->rowId() != 0) {
      const bool batch = dynamic_cast<const ZPBatchEvent*>(held_.get()) != nullptr;
      acknowledged_.push_back(std::move(held_));
      const size_t waiting = acknowledged_.size() + eventThread_.deliveredPending();
      if (batch || waiting >= kDeleteGroup) deleteAcknowledged();
      return;
    }
  }
  ledger_.finish(held_.get());
  held_.reset();
  eventThread_.noteRoomFreed();
}

void ZPAPIThread::whileSending() {
  Queue::Item next = apiEventQueue_.front();
  auto* event = dynamic_cast<ZPAPIEvent*>(next.get());
  if (event && event->prepareSend()) prepared_ = std::move(next);
}

void ZPAPIThread::deleteAcknowledged() {
  if (acknowledged_.empty()) return;
  // A group with a batch (many rows) the event thread deletes while this
  // thread sends the next record; it takes it only while at most
  // kDeleteGroup records and batches in all wait for their delete, so that a
  // kill sends at most those again. Single records' rows cost little to
  // delete here, less than handing them over.
  const bool hasBatch = std::any_of(acknowledged_.begin(), acknowledged_.end(), [](const auto& item) {
    return dynamic_cast<const ZPBatchEvent*>(item.get()) != nullptr;
  });
  if (hasBatch && eventThread_.takeDelivered(acknowledged_, kDeleteGroup)) return;
  deleteRows(eventThread_.database(), ledger_, acknowledged_);
  acknowledged_.clear();
  eventThread_.noteRoomFreed();
}

void ZPAPIThread::deleteRows(ZPDB& db, HandOverLedger& ledger,
                             const std::vector<std::shared_ptr<QueueItem>>& items) {
  auto deleteAll = [&] {
    for (const auto& item : items) dynamic_cast<ZPAPIDatabase&>(*item).deleteFromDatabase(db);
  };
  if (items.size() == 1) {
    deleteAll();
  } else if (items.size() > 1) {
    db.runInTransaction(deleteAll);
  }
  for (const auto& item : items) ledger.finish(item.get());
}

void ZPAPIThread::releaseJournalPins(const QueueItem* item) {
  // Only a record without a row can be pinned: the journal kept it instead.
  std::vector<uint64_t> pinned;
  if (const auto* batch = dynamic_cast<const ZPBatchEvent*>(item)) {
    if (batch->events()) {
      for (const auto& member : *batch->events()) {
        if (member->rowId() == 0 && member->journalId() != 0) pinned.push_back(member->journalId());
      }
    }
  } else if (const auto* record = dynamic_cast<const ZPSAPI*>(item)) {
    if (record->rowId() == 0 && record->journalId() != 0) pinned.push_back(record->journalId());
  }
  if (pinned.empty()) return;
  if (std::shared_ptr<EventIntake> intake = SessionContext::shared().intake()) {
    for (uint64_t id : pinned) intake->release(id);
  }
}

}  // namespace nuvari
