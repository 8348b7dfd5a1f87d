#include "delivery/event_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "delivery/event_intake.h"
#include "delivery/retry_schedule.h"
#include "delivery/session_context.h"
#include "links/links_utils.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "requests/record_description.h"
#include "requests/zp_batch_event.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/storage_status.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/log.h"

namespace nuvari {

namespace {

std::atomic<bool> gFailedLastSend{false};

// The key of a record's persisted retry counter: its creation time, "%f".
std::string retryKey(const ZPSAPI& record) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", record.timestamp());
  return buf;
}

// The events-table row a record holds, or 0 (sessions, batches, unstored).
int64_t eventRowOf(const QueueItem* item) {
  // A batch has no row (-1); a session's row is in another table.
  const auto* record = dynamic_cast<const ZPSAPI*>(item);
  if (!record || record->rowId() <= 0 || dynamic_cast<const ZPSession*>(item)) return 0;
  return record->rowId();
}

bool isFlushTriggerName(const std::string& name) {
  return name == "__iap__" || name == "__iapauto__" || name == "end_session";
}

}  // namespace

ZPEventThread::ZPEventThread(ZPDB& database, EventThreadOptions options)
    : database_(database), options_(options) {
  const double t = now();
  heartbeatInterval_.store(delivery::kFirstHeartbeatInterval);
  heartbeatTimestamp_.store(t + delivery::kFirstHeartbeatInterval);
  batchTimestamp_.store(t + batchInterval_.load());
  apiThread_ = std::make_unique<ZPAPIThread>(*this);
  if (options_.startApiThread) apiThread_->start();
}

ZPEventThread::~ZPEventThread() { stop(); }

void ZPEventThread::start() {
  if (thread_.joinable() || stopping_.load()) return;
  thread_ = std::thread([this] { main(); });
}

void ZPEventThread::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_.store(true);
  }
  stopCv_.notify_all();
  if (thread_.joinable()) {
    // Wake a pull that waits on the event queue; the loop ends after it.
    if (auto queue = SessionContext::shared().eventQueue()) queue->putback(std::make_shared<ControlWord>("wake"));
    thread_.join();
  }
  apiThread_->stop();
}

double ZPEventThread::now() const { return platform::current().clock->now(); }

void ZPEventThread::pause(double seconds) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  platform::current().clock->waitFor(stopCv_, lock, seconds, [this] { return stopping_.load(); });
}

void ZPEventThread::main() {
  pthread_setname_np(pthread_self(), "ZPEventThread");
  {
    MutexLock lock(deliveredMutex_);
    takesDelivered_ = true;
  }
  int state = 0;
  while (!stopping_.load()) {
    switch (state) {
      case 0: state = recoverEvents(); break;
      case 1: state = waitForEvents(); break;
      case 2: state = sendEvents(); break;
      default: state = waitForResponse(); break;
    }
  }
  {
    MutexLock lock(deliveredMutex_);
    takesDelivered_ = false;
  }
  deleteDelivered();
}

bool ZPEventThread::takeDelivered(std::vector<Item>& items, size_t limit) {
  bool wake = false;
  {
    MutexLock lock(deliveredMutex_);
    // The count includes a group being deleted right now.
    if (!takesDelivered_ || deliveredCount_.load() + items.size() > limit) return false;
    wake = delivered_.empty();
    for (Item& item : items) delivered_.push_back(std::move(item));
    deliveredCount_.fetch_add(items.size());
  }
  items.clear();
  if (wake && !deliveredWakeQueued_.exchange(true)) {
    if (auto queue = SessionContext::shared().eventQueue()) {
      queue->push(std::make_shared<ControlWord>("wake"));
    }
  }
  return true;
}

void ZPEventThread::deleteDelivered() {
  deliveredWakeQueued_.store(false);
  std::vector<Item> items;
  {
    MutexLock lock(deliveredMutex_);
    items.swap(delivered_);
  }
  if (items.empty()) return;
  ZPAPIThread::deleteRows(database_, apiThread_->ledger(), items);
  // Counted out only now: until their rows are gone they still wait.
  deliveredCount_.fetch_sub(items.size());
}

// ---- class-level values ---------------------------------------------------

bool ZPEventThread::failedLastSend() { return gFailedLastSend.load(); }
void ZPEventThread::setFailedLastSend(bool failed) { gFailedLastSend.store(failed); }

std::optional<std::string> ZPEventThread::session_uuid() { return SessionContext::shared().sessionUuid(); }

void ZPEventThread::setSession_uuid(std::optional<std::string> uuid) {
  SessionContext::shared().setSessionUuid(std::move(uuid));
}

std::shared_ptr<ZPSession> ZPEventThread::createSession_uuid(
    const std::function<void(const std::shared_ptr<ZPSession>&)>& pushFirst) {
  SessionContext& context = SessionContext::shared();
  std::string uuid = platform::newUuid();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
  auto credentials = context.credentials();
  auto session = std::make_shared<ZPSession>(credentials->apiKey, credentials->apiSecret);
  session->setSessionId(uuid);
  session->setTimestamp(context.sessionStart().value_or(platform::current().clock->now()));
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  std::optional<std::string> link = links.getNuvariLink();
  if (link && (links.isNuvariLinkDomain(*link) || links.isESPLink(*link))) {
    session->setNuvariLink(*link);
  } else {
    session->setNuvariLink(std::nullopt);
  }
  // Queued before it becomes current, so that no event of the session can
  // be queued ahead of its start.
  if (pushFirst) pushFirst(session);
  // Published only once complete: the event thread reads it concurrently.
  context.setSessionUuid(uuid);
  context.setCurrentSession(session);
  return session;
}

void ZPEventThread::takeUpNumbering(const EventIntake& intake) {
  const Journal* journal = intake.journal();
  if (!journal) return;
  std::optional<Journal::Note> note = journal->noted();
  if (!note) return;
  // The last group an earlier process numbered: the counter continues after
  // it even when that process died before the counter was stored.
  const auto end = static_cast<int64_t>((*note)[2] + (*note)[3]);
  ZpUtils::ensureEventIndexAtLeast(end);
}

void ZPEventThread::resetForTesting() {
  gFailedLastSend.store(false);
  SessionContext::shared().setSessionUuid(std::nullopt);
}

// ---- lists ----------------------------------------------------------------

void ZPEventThread::appendBuffered(Item item) {
  MutexLock lock(listsMutex_);
  buffered_.push_back(std::move(item));
}

void ZPEventThread::moveBufferedToReady() {
  // Spilled events count as buffered: they follow into the ready list as
  // they are read back.
  if (spilled_.load()) flushSpilled_ = true;
  MutexLock lock(listsMutex_);
  for (auto& item : buffered_) ready_.push_back(std::move(item));
  buffered_.clear();
}

void ZPEventThread::pushFrontReady(Item item) {
  MutexLock lock(listsMutex_);
  ready_.push_front(std::move(item));
}

size_t ZPEventThread::bufferedCount() const {
  MutexLock lock(listsMutex_);
  return buffered_.size();
}

bool ZPEventThread::readyEmpty() const {
  MutexLock lock(listsMutex_);
  return ready_.empty();
}

bool ZPEventThread::queuedEvents() const {
  MutexLock lock(listsMutex_);
  return !buffered_.empty() || !ready_.empty();
}

std::vector<ZPEventThread::Item> ZPEventThread::apiBufferedEvents() const {
  MutexLock lock(listsMutex_);
  return {buffered_.begin(), buffered_.end()};
}

std::vector<ZPEventThread::Item> ZPEventThread::apiReadyEvents() const {
  MutexLock lock(listsMutex_);
  return {ready_.begin(), ready_.end()};
}

size_t ZPEventThread::heldRecords() const {
  size_t n;
  {
    MutexLock lock(listsMutex_);
    n = buffered_.size() + ready_.size();
  }
  return n + apiThread_->ledger().recordsInFlight();
}

size_t ZPEventThread::recordsInMemory() const { return heldRecords() + prefetchCount_.load(); }

// ---- timing ---------------------------------------------------------------

double ZPEventThread::currentTimeout() const {
  delivery::EventTimeoutInputs in;
  in.now = now();
  in.heartbeatTimestamp = heartbeatTimestamp_.load();
  in.heartbeatInterval = heartbeatInterval_.load();
  in.failedLastSend = failedLastSend();
  in.batchesEvents = batchesEvents_.load();
  in.batchInterval = batchInterval_.load();
  in.batchTimestamp = batchTimestamp_.load();
  in.queuedEvents = queuedEvents();
  return delivery::currentTimeout(in);
}

void ZPEventThread::resetHeartbeat() {
  const double next = delivery::nextHeartbeatInterval(heartbeatInterval_.load());
  heartbeatInterval_.store(next);
  heartbeatTimestamp_.store(now() + next);
}

// ---- pulling and persisting -----------------------------------------------

namespace {

// The outcome of writing a record's row. A failure is the database's (the
// status warns once, naming the directory and the reason), and the record
// stays in memory, where it is still delivered.
void logStored(ZPDB& database, const QueueItem& record, bool stored) {
  StorageStatus& status = StorageStatus::shared();
  if (stored) {
    status.works(StorageStatus::Store::Database);
    NUVARI_LOG(Debug, describeRecord(record), " stored");
  } else {
    status.failed(StorageStatus::Store::Database, platform::current().app.applicationSupportDir,
                  database.failureReason());
    NUVARI_LOG(Debug, describeRecord(record), " could not be stored in the event database");
  }
}

}  // namespace

void ZPEventThread::persist(const Item& item) {
  auto* stored = dynamic_cast<ZPAPIDatabase*>(item.get());
  auto* event = dynamic_cast<ZPAPIEvent*>(item.get());
  if (stored && event && stored->writable() && event->rowId() == 0) {
    logStored(database_, *item, stored->writeToDatabase(database_));
  }
}

void ZPEventThread::numberAndPersist(std::vector<Item>& group) {
  std::shared_ptr<EventIntake> intake = SessionContext::shared().intake();
  Journal* journal = intake ? intake->journal() : nullptr;
  std::vector<ZPSAPI*> toWrite;
  std::vector<ZPSAPI*> fresh;  // records that need a new index, in order
  for (const Item& item : group) {
    auto* record = dynamic_cast<ZPSAPI*>(item.get());
    if (!record) continue;
    // A record an earlier process numbered but did not store: it was taken
    // once already.
    const uint64_t id = record->journalId();
    const bool takenEarlier = reuse_ && journal && id != 0 && id < journal->firstIdOfThisOpen() &&
                              id >= reuse_->firstId && id <= reuse_->lastId;
    if (!record->eventIndex()) {
      // It gets the same index again, so that a kill leaves no hole in the
      // numbering.
      if (takenEarlier) {
        record->setEventIndex(reuse_->nextIndex++);
      } else {
        fresh.push_back(record);
      }
    }
    if (!record->retryCount()) {
      // A record made in this process (whether it comes from the queue or
      // from this process's journal) has no counter yet: its first attempt
      // is counted in memory, and the counter written only if it fails.
      const bool madeHere = !journal || id == 0 || id >= journal->firstIdOfThisOpen();
      if (madeHere) {
        record->setRetryCount(0);
        record->setRetryCounter(ZPSAPI::RetryCounter::Unwritten);
      } else {
        // A record of an earlier process: if that process took it, it
        // counted the take in memory only.
        record->setRetryCount(ZpUtils::getAndIncrementRetryCountForKey(retryKey(*record), takenEarlier ? 1 : 0));
        record->setRetryCounter(ZPSAPI::RetryCounter::Stored);
      }
    }
    if (record->writable() && record->rowId() == 0) toWrite.push_back(record);
  }
  // One block of indexes for the group: the journal's records come first.
  uint64_t firstJournalId = 0, lastJournalId = 0;
  int64_t firstIndex = 0;
  if (!fresh.empty()) {
    firstIndex = ZpUtils::getEventIndexes(static_cast<int64_t>(fresh.size()));
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i]->setEventIndex(firstIndex + static_cast<int64_t>(i));
    size_t journaled = 0;
    while (journaled < fresh.size() && fresh[journaled]->journalId() != 0) ++journaled;
    if (journaled > 0) {
      firstJournalId = fresh.front()->journalId();
      lastJournalId = fresh[journaled - 1]->journalId();
    }
  }
  // The journal notes which indexes its records took, so that the next
  // process gives them the same ones if the rows never commit (and moves the
  // counter past them, should it be lost); then the indexes become durable,
  // no later than the rows that carry them.
  if (journal && firstJournalId != 0) {
    journal->note({firstJournalId, lastJournalId, static_cast<uint64_t>(firstIndex), static_cast<uint64_t>(fresh.size())});
  }
  NuvariUserDefaultsManager::sync();
  if (toWrite.size() == 1) {
    logStored(database_, *toWrite.front(), toWrite.front()->writeToDatabase(database_));
  } else if (toWrite.size() > 1) {
    const bool committed = database_.runInTransaction([&] {
      for (ZPSAPI* record : toWrite) record->writeToDatabase(database_);
    });
    if (!committed) {
      // Rolled back: the rows do not exist.
      for (ZPSAPI* record : toWrite) record->setRowId(0);
    }
    // A commit can succeed with inserts that failed inside it (a read-only
    // file): only a record with a row is stored.
    for (ZPSAPI* record : toWrite) logStored(database_, *record, committed && record->rowId() != 0);
  }
  // What came from the journal is in the database now, or kept by the
  // journal until it is delivered; anything else lives in memory only.
  for (ZPSAPI* record : toWrite) {
    if (record->rowId() != 0) continue;
    if (intake && record->journalId() != 0) {
      intake->pin(record->journalId());
    } else {
      StorageStatus::shared().memoryOnly();
      NUVARI_LOG(Debug, describeRecord(*record), " kept in memory only");
    }
  }
  if (intake) intake->advanceCheckpoint();
}

std::vector<ZPEventThread::Item> ZPEventThread::takeJournal(EventIntake* intake) {
  std::vector<Item> out;
  if (!intake || !intake->journal()) return out;
  size_t max = options_.prefetchMax;
  // While the database takes no rows, the journal is read only as far as
  // there is room in memory: the rest stays there, kill-proof, until
  // delivered records make room, rather than being dropped.
  if (StorageStatus::shared().unusable(StorageStatus::Store::Database)) {
    const size_t held = recordsInMemory();
    max = held >= options_.memoryCap ? 0 : std::min(max, options_.memoryCap - held);
  }
  journalHeld_.store(max == 0);
  if (max == 0) return out;
  std::vector<EventIntake::Arrival> arrivals = intake->take(max, database_.key(), database_.secret());
  out.reserve(arrivals.size());
  for (EventIntake::Arrival& arrival : arrivals) {
    // An earlier process may have stored it and been killed before its
    // checkpoint: its row (read back at the start) carries the position.
    if (arrival.earlier) {
      if (!earlierStoredLoaded_) {
        earlierStored_ = database_.storedJournalIds(arrival.record->journalId());
        earlierStoredLoaded_ = true;
        if (std::optional<Journal::Note> note = intake->journal()->noted()) {
          reuse_ = IndexReuse{(*note)[0], (*note)[1], static_cast<int64_t>((*note)[2])};
        }
      }
      if (earlierStored_.count(arrival.record->journalId())) continue;
    } else if (earlierStoredLoaded_) {
      earlierStored_.clear();
    }
    out.push_back(std::move(arrival.record));
  }
  return out;
}

ZPEventThread::Item ZPEventThread::nextEvent(double seconds) {
  if (!prefetch_.empty()) {
    Item item = std::move(prefetch_.front());
    prefetch_.pop_front();
    prefetchCount_.store(prefetch_.size());
    return item;
  }
  SessionContext& context = SessionContext::shared();
  std::shared_ptr<Queue> queue = context.eventQueue();
  if (!queue) {
    pause(delivery::kNoQueueSleep);
    return nullptr;
  }
  std::shared_ptr<EventIntake> intake = context.intake();
  const QueueItem* wakeToken = intake ? intake->wakeToken().get() : nullptr;
  seconds = std::min(seconds, heartbeatInterval_.load());
  const double deadline = now() + seconds;
  std::vector<Item> group = takeJournal(intake.get());
  while (group.empty()) {
    // Records the journal kept for want of a row may have been delivered
    // meanwhile (their release wakes this thread).
    if (intake) intake->advanceCheckpoint();
    Item first = queue->newPullWithTimeout(std::max(0.0, deadline - now()));
    if (!first) return nullptr;
    // Records appended before this item was queued go ahead of it.
    group = takeJournal(intake.get());
    if (first.get() != wakeToken) group.push_back(std::move(first));
    if (group.empty() && (stopping_.load() || now() >= deadline)) return nullptr;
  }
  if (group.size() < options_.prefetchMax) {
    for (Item& more : queue->pullAvailable(options_.prefetchMax - group.size())) {
      if (more.get() != wakeToken) group.push_back(std::move(more));
    }
  }
  numberAndPersist(group);
  Item item = std::move(group.front());
  for (size_t i = 1; i < group.size(); ++i) prefetch_.push_back(std::move(group[i]));
  prefetchCount_.store(prefetch_.size());
  return item;
}

// ---- spilling ---------------------------------------------------------------

bool ZPEventThread::spillable(const Item& item) const {
  // Any record with a row in the events table reads back as the record it
  // stores (events, consent and custom-user-id records).
  return eventRowOf(item.get()) > 0;
}

void ZPEventThread::spill(const Item& item) {
  const int64_t row = eventRowOf(item.get());
  if (!spilled_.load() || row < reloadFrom_) reloadFrom_ = row;
  spilled_.store(true);
  const auto* record = dynamic_cast<const ZPSAPI*>(item.get());
  if (record && record->retryCounter() == ZPSAPI::RetryCounter::Unwritten) {
    // Rows are spilled in ascending order as a rule: extend the last range.
    auto last = spilledUnwritten_.empty() ? spilledUnwritten_.end() : std::prev(spilledUnwritten_.end());
    if (last != spilledUnwritten_.end() && last->second + 1 == row) {
      last->second = row;
    } else {
      spilledUnwritten_[row] = row;
    }
  }
}

bool ZPEventThread::spilledUnwritten(int64_t row) const {
  auto it = spilledUnwritten_.upper_bound(row);
  if (it == spilledUnwritten_.begin()) return false;
  --it;
  return row <= it->second;
}

bool ZPEventThread::maybeReload() {
  // Any wake asked for by the API thread has been served by this call.
  wakeQueued_.store(false);
  if (!spilled_.load()) {
    flushSpilled_ = false;
    return false;
  }
  const size_t cap = options_.memoryCap;
  const size_t inMemory = heldRecords();
  if (inMemory >= cap) return false;
  size_t room = cap - inMemory;
  size_t chunk = std::max<size_t>(1, cap / 4);
  if (!flushSpilled_) {
    // Read back into the buffer, within its limit.
    const size_t maxBuffer = static_cast<size_t>(std::max<int32_t>(0, maximumBufferSize_.load()));
    const size_t buffered = bufferedCount();
    if (buffered >= maxBuffer) return false;
    room = std::min(room, maxBuffer - buffered);
    chunk = std::max<size_t>(1, std::min(cap, maxBuffer) / 4);
  }
  // Read back in chunks, not one row at a time, unless memory is empty.
  if (room < chunk && inMemory > 0) return false;

  HandOverLedger& ledger = apiThread_->ledger();
  ledger.beginReload();
  std::vector<std::shared_ptr<ZPSAPI>> rows = database_.recordsFrom(reloadFrom_, static_cast<int>(room));
  std::vector<int64_t> serials;
  serials.reserve(rows.size());
  for (const auto& row : rows) {
    serials.push_back(row->rowId());
    if (spilledUnwritten(row->rowId())) {
      row->setRetryCount(0);
      row->setRetryCounter(ZPSAPI::RetryCounter::Unwritten);
    }
  }
  std::unordered_set<int64_t> skip = ledger.endReload(serials);
  {
    MutexLock lock(listsMutex_);
    for (const auto* list : {&buffered_, &ready_}) {
      for (const Item& item : *list) {
        if (int64_t r = eventRowOf(item.get())) skip.insert(r);
      }
    }
  }
  for (const Item& item : prefetch_) {
    if (int64_t r = eventRowOf(item.get())) skip.insert(r);
  }
  bool addedToReady = false;
  {
    MutexLock lock(listsMutex_);
    for (auto& row : rows) {
      if (skip.count(row->rowId())) continue;
      (flushSpilled_ ? ready_ : buffered_).push_back(std::move(row));
      addedToReady = addedToReady || flushSpilled_;
    }
  }
  if (!serials.empty()) reloadFrom_ = serials.back() + 1;
  if (rows.size() < room) {
    spilled_.store(false);
    flushSpilled_ = false;
    spilledUnwritten_.clear();
  } else {
    // Ranges wholly read back are done with.
    while (!spilledUnwritten_.empty() && spilledUnwritten_.begin()->second < reloadFrom_) {
      spilledUnwritten_.erase(spilledUnwritten_.begin());
    }
  }
  return addedToReady;
}

void ZPEventThread::trimWhenDrained() {
  const size_t held = recordsInMemory();
  if (held >= options_.memoryCap / 2) {
    trimPending_ = true;
    return;
  }
  if (held != 0 || !trimPending_ || spilled_.load()) return;
  trimPending_ = false;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ZPEventThread::noteRoomFreed() {
  if (!spilled_.load() && !journalHeld_.load()) return;
  if (heldRecords() > options_.memoryCap / 2) return;
  if (wakeQueued_.exchange(true)) return;
  if (auto queue = SessionContext::shared().eventQueue()) queue->push(std::make_shared<ControlWord>("wake"));
}

// ---- accepting --------------------------------------------------------------

ZPEventThread::Kind ZPEventThread::classify(const Item& item) {
  if (dynamic_cast<const ZPSession*>(item.get())) return Kind::Session;
  if (const auto* word = dynamic_cast<const ControlWord*>(item.get())) {
    return word->word == "flush" ? Kind::Flush : Kind::Wake;
  }
  const auto* event = dynamic_cast<const ZPEvent*>(item.get());
  if (event && isFlushTriggerName(event->name())) return Kind::FlushTrigger;
  return Kind::Other;
}

void ZPEventThread::accept(const Item& item, bool stateOne) {
  persist(item);
  switch (classify(item)) {
    case Kind::Session: {
      // No device-key step here: the API thread's identity gate holds the
      // session (and everything behind it) until the keys are known, so
      // that this thread never waits for the network.
      const double t = now();
      heartbeatInterval_.store(delivery::kFirstHeartbeatInterval);
      heartbeatTimestamp_.store(t + delivery::kFirstHeartbeatInterval);
      if (stateOne && batchesEvents_.load() && batchInterval_.load() > 0) {
        batchTimestamp_.store(t + batchInterval_.load());
      }
      pushFrontReady(item);
      return;
    }
    case Kind::FlushTrigger:
      appendBuffered(item);
      moveBufferedToReady();
      return;
    case Kind::Flush:
      moveBufferedToReady();
      return;
    case Kind::Wake:
      return;
    case Kind::Other: {
      const size_t buffered = bufferedCount();
      const size_t maxBuffer = static_cast<size_t>(std::max<int32_t>(0, maximumBufferSize_.load()));
      const bool full = buffered >= maxBuffer || heldRecords() >= options_.memoryCap;
      if (spillable(item) && (spilled_.load() || full)) {
        spill(item);
      } else if (buffered < maxBuffer && (eventRowOf(item.get()) != 0 || !full)) {
        // A record storage could not take waits in memory while there is
        // room under the memory limit, so that memory stays bounded.
        appendBuffered(item);
      } else {
        // Not kept in memory and not stored: gone, and the journal need
        // not keep it any longer.
        if (eventRowOf(item.get()) == 0 && dynamic_cast<const ZPSAPI*>(item.get())) {
          StorageStatus::shared().dropped(options_.memoryCap);
          NUVARI_LOG(Debug, describeRecord(*item), " dropped: no room in memory and no storage");
        }
        releaseJournalPin(item.get());
      }
      return;
    }
  }
}

void ZPEventThread::releaseJournalPin(const QueueItem* item) {
  const auto* record = dynamic_cast<const ZPSAPI*>(item);
  if (!record || record->rowId() != 0 || record->journalId() == 0) return;
  if (std::shared_ptr<EventIntake> intake = SessionContext::shared().intake()) intake->release(record->journalId());
}

// ---- records built here -------------------------------------------------------

ZPEventThread::Item ZPEventThread::makeHeartbeat(const ZPSession& session) const {
  auto credentials = SessionContext::shared().credentials();
  Map map;
  if (session.sessionId()) map.set("sessionId", Value(*session.sessionId()));
  map.set("delta", Value(now() - session.timestamp()));
  map.set("name", Value("heartbeat"));
  map.set("arguments", Value("{}"));
  return std::make_shared<ZPEvent>(credentials->apiKey, credentials->apiSecret, map);
}

std::shared_ptr<ZPBatchEvent> ZPEventThread::makeBatch() const {
  SessionContext& context = SessionContext::shared();
  auto credentials = context.credentials();
  Map map;
  if (auto session = context.currentSession()) {
    if (session->sessionId()) map.set("sessionId", Value(*session->sessionId()));
    map.set("delta", Value(now() - session->timestamp()));
  }
  map.set("name", Value("__batchevent__"));
  map.set("arguments", Value("{}"));
  auto batch = std::make_shared<ZPBatchEvent>(credentials->apiKey, credentials->apiSecret, map);
  if (noCompression_.load()) batch->setNoCompression(true);
  return batch;
}

void ZPEventThread::handOver(const Item& item) {
  std::vector<int64_t> rows;
  size_t records = 1;
  if (const auto* batch = dynamic_cast<const ZPBatchEvent*>(item.get())) {
    records = 0;
    if (batch->events()) {
      for (const auto& member : *batch->events()) {
        ++records;
        if (member->rowId() > 0) rows.push_back(member->rowId());
      }
    }
  } else if (int64_t row = eventRowOf(item.get())) {
    rows.push_back(row);
  }
  apiThread_->ledger().handOver(item.get(), std::move(rows), records);
  apiThread_->apiEventQueue().push(item);
}

// ---- states ---------------------------------------------------------------------

int ZPEventThread::recoverEvents() {
  {
    std::vector<std::shared_ptr<ZPSession>> sessions = database_.sessions();
    MutexLock lock(listsMutex_);
    for (auto& s : sessions) ready_.push_back(std::move(s));
  }
  const size_t cap = std::max<size_t>(1, options_.memoryCap);
  std::vector<std::shared_ptr<ZPSAPI>> events = database_.recordsFrom(0, static_cast<int>(cap));
  if (events.size() >= cap) {
    spilled_.store(true);
    reloadFrom_ = events.back()->rowId() + 1;
  }
  for (auto& e : events) appendBuffered(std::move(e));
  moveBufferedToReady();
  return readyEmpty() ? 1 : 3;
}

int ZPEventThread::waitForEvents() {
  deleteDelivered();
  trimWhenDrained();
  // Events read back after a flush already had their send time: they go
  // now rather than wait for the next batch deadline.
  if (maybeReload()) return 2;
  SessionContext& context = SessionContext::shared();
  Item item;
  if (failedLastSend() || now() < heartbeatTimestamp_.load()) {
    item = nextEvent(currentTimeout());
  } else if (!context.currentSession()) {
    // A heartbeat is due but there is no session to send it for: wait for
    // an arrival instead of passing through this state without pause.
    item = nextEvent(heartbeatInterval_.load());
  }
  if (item) accept(item, true);
  item.reset();

  std::shared_ptr<ZPSession> session = context.currentSession();
  if (session && heartbeatTimestamp_.load() - now() <= 0) {
    Item heartbeat = makeHeartbeat(*session);
    if (context.batchesEvents()) {
      // Sent by the API thread: this thread never waits for an exchange.
      handOver(heartbeat);
      resetHeartbeat();
      return 3;
    }
    pushFrontReady(std::move(heartbeat));
    resetHeartbeat();
  }
  const bool threadBatching = batchesEvents_.load() && batchInterval_.load() != 0;
  if (session && context.batchesEvents() && batchInterval_.load() != 0 && batchTimestamp_.load() - now() <= 0) {
    moveBufferedToReady();
    auto again = context.currentSession();
    return again && again->sessionId() ? 2 : 1;
  }
  if (!threadBatching) moveBufferedToReady();
  if (threadBatching && batchTimestamp_.load() - now() > 0) return 1;
  return readyEmpty() ? 1 : 2;
}

int ZPEventThread::sendEvents() {
  const bool batching = batchesEvents_.load() && batchInterval_.load() > 0;
  if (batching) batchTimestamp_.store(now() + batchInterval_.load());
  std::deque<Item> items;
  {
    MutexLock lock(listsMutex_);
    items.swap(ready_);
  }
  if (items.empty()) return 1;
  if (batching) {
    std::shared_ptr<ZPBatchEvent> batch;
    auto hasMembers = [&] { return batch && batch->events() && !batch->events()->empty(); };
    for (const Item& item : items) {
      auto* event = dynamic_cast<ZPAPIEvent*>(item.get());
      if (!event || !event->batchable()) {
        handOver(item);
        continue;
      }
      if (!batch) batch = makeBatch();
      if (batch->addEvent(item)) continue;
      if (hasMembers()) handOver(batch);
      batch = batch->copyEmpty();
      // A record that fits no batch, not even an empty one, goes alone.
      if (!batch->addEvent(item)) handOver(item);
    }
    if (hasMembers()) handOver(batch);
  } else {
    for (const Item& item : items) handOver(item);
  }
  return apiThread_->ledger().everHandedOver() ? 3 : 1;
}

int ZPEventThread::waitForResponse() {
  deleteDelivered();
  trimWhenDrained();
  if (maybeReload()) return 2;
  if (now() - heartbeatTimestamp_.load() >= 0) return 1;
  Item item = nextEvent(currentTimeout());
  if (item) {
    HandOverLedger& ledger = apiThread_->ledger();
    if (ledger.contains(item.get())) {
      auto* stored = dynamic_cast<ZPAPIDatabase*>(item.get());
      auto* event = dynamic_cast<ZPAPIEvent*>(item.get());
      if (stored && event && stored->deletable() && event->rowId() != 0) stored->deleteFromDatabase(database_);
      ledger.finish(item.get());
    } else {
      accept(item, false);
    }
    item.reset();
  }
  SessionContext& context = SessionContext::shared();
  const int32_t facadeInterval = context.batchInterval();
  if (context.batchesEvents() && facadeInterval >= 1) {
    const double r = batchTimestamp_.load() - now();
    if (!(0 < r && r <= facadeInterval)) {
      moveBufferedToReady();
      return 2;
    }
  }
  if (!batchesEvents_.load() || batchInterval_.load() == 0) moveBufferedToReady();
  if (!readyEmpty()) return 2;
  return apiThread_->ledger().everHandedOver() ? 3 : 1;
}

}  // namespace nuvari
