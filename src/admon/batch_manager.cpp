/*
 * Takes a report from the journal into an aggregate and from there to the service. admit writes
 * the report down and queues addToBatch, which merges it into the eventsDictionary_ entry for its
 * key. runSendingRun then raises the send id, so that older keys take no more reports, and sends
 * the entries under those keys. An entry leaves the map and the table when an answer has status
 * "ok"; until then later runs send it again. Where the map lock and the send id lock are held
 * together, the map lock is taken first.
 */
#include "admon/batch_manager.h"

#include <condition_variable>
#include <set>

#include "config/config_manager.h"
#include "identity/device_facts.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "skan/skan_manager.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/json.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

constexpr const char* kSendIdKey = "_send_id_key";
constexpr const char* kBatchingFields[] = {"ad_platform", "ad_currency", "pcc"};

Mutex gManagerMutex;
// Never destroyed: library threads may use the manager while exit handlers run.
std::shared_ptr<NXBatchManager>& gManager GUARDED_BY(gManagerMutex) = *new std::shared_ptr<NXBatchManager>();

int64_t nowMillis() { return static_cast<int64_t>(platform::current().clock->now() * 1000.0); }

// Amounts are read in single precision, and a missing member counts as 0, so a sum works when only
// one side has the amount.
float amountOf(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v != nullptr ? static_cast<float>(v->doubleValue()) : 0.0f;
}

Map parseMap(std::string_view text) {
  Value v = ZpUtils::jsonStringToDictionary(text);
  if (Map* m = v.map()) return std::move(*m);
  return Map();
}

// The "send_id" member of an aggregation key, read as a 32-bit integer; 0
// when the key or the member is unusable.
int64_t sendIdOfKey(const std::string& key) {
  std::optional<Value> parsed = parseJsonDocument(key);
  const Value* member = parsed ? parsed->get("send_id") : nullptr;
  return member ? static_cast<int32_t>(member->integerValue()) : 0;
}

// The answers a sending run waits for: released once per answered send.
struct DoneGate {
  std::mutex mutex;
  std::condition_variable cv;
  // A count rather than a flag, so answers that arrive before the run starts waiting are not lost.
  int released = 0;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++released;
    }
    cv.notify_all();
  }
  // Takes one release, waiting at most `seconds` of platform time.
  void wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout takes nothing from the count; an answer that comes later can still satisfy one of
    // the remaining waits.
    if (platform::current().clock->waitFor(cv, lock, seconds, [this] { return released > 0; })) --released;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

NXBatchManagerPersistantStorage::NXBatchManagerPersistantStorage(ZPDB* database)
    : database_(database),
      journal_(database ? database->filePath(NUVARI_DATABASE_PREFIX) + "-admon.journal"
                        : platform::current().app.applicationSupportDir + "/nuvari-admon.journal") {}

// Runs before each use of the table and costs nothing lasting when it exists. True also means that
// database_ and its connection are not null, which callers rely on.
bool NXBatchManagerPersistantStorage::foldedReady() {
  sqlite3* db = database_ ? database_->get_connection() : nullptr;
  return db != nullptr && ZPDB::nuvari_sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS admon_folded (id TEXT PRIMARY KEY)",
                                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Called inside the transaction that stores the aggregate, so the id and the sum are committed
// together. A report that never reached the journal has an empty id and leaves no row; an id
// already present is ignored.
void NXBatchManagerPersistantStorage::markFolded(const std::string& id) {
  if (id.empty() || !foldedReady()) return;
  ZPStatement statement(database_->get_connection(), "INSERT OR IGNORE INTO admon_folded(id) VALUES(?)");
  if (statement.ok() && statement.bindText(1, id) == SQLITE_OK) statement.step();
}

void NXBatchManagerPersistantStorage::addEventToDB(NXAdmonEvent& event, const std::string& foldedReportId) {
  if (!database_) return;
  database_->runInTransaction([&] {
    event.writeToDatabase(*database_);
    markFolded(foldedReportId);
  });
}

void NXBatchManagerPersistantStorage::updateEventToDB(NXAdmonEvent& event, const std::string& foldedReportId) {
  if (!database_) return;
  database_->runInTransaction([&] {
    event.updateToDatabase(*database_);
    markFolded(foldedReportId);
  });
}

void NXBatchManagerPersistantStorage::deleteEventFromDB(NXAdmonEvent& event) {
  if (database_) event.deleteFromDatabase(*database_);
}

std::vector<std::shared_ptr<NXAdmonEvent>> NXBatchManagerPersistantStorage::getAllEvents() {
  return database_ ? database_->admonEvents() : std::vector<std::shared_ptr<NXAdmonEvent>>{};
}

int64_t NXBatchManagerPersistantStorage::getSendId() { return NuvariUserDefaultsManager::getInteger(kSendIdKey); }

// The new value is computed inside the update callback and captured from there, so the number
// returned is the number stored. A missing value counts as 0, which makes the first send id 1.
int64_t NXBatchManagerPersistantStorage::incSendId() {
  int64_t next = 0;
  NuvariUserDefaultsManager::update(kSendIdKey, [&next](std::optional<Value> v) -> std::optional<Value> {
    next = (v ? v->integerValue() : 0) + 1;
    std::optional<Value> stored;
    stored.emplace(next);
    return stored;
  });
  return next;
}

bool NXBatchManagerPersistantStorage::journalReport(NXAdmonEvent& event) {
  const std::string id = platform::newUuid();
  Map entry;
  entry.reserve(9);
  entry.set("id", id);
  entry.set("sid", event.sessionId().value_or(""));
  entry.set("name", event.name());
  entry.set("args", event.arguments());
  entry.set("delta", event.delta());
  entry.set("unix_t", event.timestamp());
  entry.set("sequence", static_cast<int64_t>(event.sequence()));
  entry.set("payload", event.payload() ? Value(*event.payload()) : Value());
  if (event.eventIndex()) entry.set("event_index", *event.eventIndex());
  // The event gets its id only once the line is written. After a failure the id stays empty, and
  // the later fold records nothing as folded.
  if (!journal_.append(entry)) return false;
  event.setJournalId(id);
  return true;
}

// Rebuilds events from the journal lines whose ids are not in admon_folded. Members that are
// missing or of the wrong type fall back to defaults or stay unset, so an incomplete line still
// yields a report.
std::vector<std::shared_ptr<NXAdmonEvent>> NXBatchManagerPersistantStorage::unfoldedReports() {
  std::vector<std::shared_ptr<NXAdmonEvent>> out;
  if (!database_) return out;
  std::vector<Map> entries = journal_.entries();
  if (entries.empty()) return out;
  std::set<std::string> folded;
  if (foldedReady()) {
    ZPStatement statement(database_->get_connection(), "SELECT id FROM admon_folded");
    while (statement.ok() && statement.step() == SQLITE_ROW) {
      if (std::optional<std::string> id = statement.text(0)) folded.insert(*id);
    }
  }
  // The facts are read once and shared by every rebuilt report; they describe this launch, not the
  // moment the report was journaled.
  const ReadBack facts = ZPSAPI::currentFacts();
  for (Map& entry : entries) {
    // entries() returns only maps with a non-empty string "id", so the lookup cannot yield null
    // here.
    const std::string id = entry.find("id")->stringOr("");
    if (folded.count(id)) continue;
    auto event = std::make_shared<NXAdmonEvent>(database_->key(), database_->secret(), facts);
    auto text = [&](const char* key, const char* fallback) {
      const Value* v = entry.find(key);
      return v && v->isString() ? *v->string() : std::string(fallback);
    };
    event->setSessionId(text("sid", "unknown"));
    event->setName(text("name", "unknown"));
    event->setArguments(text("args", "{}"));
    if (const Value* v = entry.find("delta")) event->setDelta(v->doubleValue());
    if (const Value* v = entry.find("unix_t")) event->setTimestamp(v->doubleValue());
    if (const Value* v = entry.find("sequence")) event->setSequence(static_cast<uint64_t>(v->integerValue()));
    if (const Value* v = entry.find("payload"); v && v->isMap()) event->setPayload(*v->map());
    if (const Value* v = entry.find("event_index"); v && v->isInteger()) event->setEventIndex(v->integerValue());
    event->setJournalId(id);
    out.push_back(std::move(event));
  }
  return out;
}

void NXBatchManagerPersistantStorage::compactJournal() {
  // The journal is emptied before the ids are forgotten. A kill between the two steps leaves ids
  // without entries, which is harmless; in the reverse order, entries already folded would look
  // new and be counted twice.
  if (!journal_.clear() || !foldedReady()) return;
  ZPDB::nuvari_sqlite3_exec(database_->get_connection(), "DELETE FROM admon_folded", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------

std::shared_ptr<NXBatchManager> NXBatchManager::setupBatchManager(std::shared_ptr<NXBatchManagerPersistence> storage) {
  MutexLock lock(gManagerMutex);
  // The constructor loads and folds while gManagerMutex is held, so other callers see either no
  // manager or a fully loaded one. Nothing in that path may call instance() or
  // canBatchAdmonEvents(), which take the same lock.
  if (!gManager && storage) gManager = std::make_shared<NXBatchManager>(std::move(storage));
  return gManager;
}

// Drops only the global reference. Queued folds and sending runs hold their own and finish on the
// old manager.
void NXBatchManager::resetBatchManager() {
  MutexLock lock(gManagerMutex);
  gManager.reset();
}

std::shared_ptr<NXBatchManager> NXBatchManager::instance() {
  std::shared_ptr<NXBatchManager> manager;
  {
    MutexLock lock(gManagerMutex);
    manager = gManager;
  }
  if (!manager) NUVARI_LOG(Error, "error: shared called before setup");
  return manager;
}

bool NXBatchManager::canBatchAdmonEvents() {
  {
    MutexLock lock(gManagerMutex);
    if (!gManager) return false;
  }
  std::shared_ptr<NXConfigManager> config = NXConfigManager::sharedInstance();
  if (!config || !config->getConfig().aggregateAdmonEvents) return false;
  if (!SkanManager::isSkanEnabled()) return true;
  // Version "3" is judged by whether its window is over; any other answer, including no version
  // yet, is judged by the current window number, where 0 keeps ad revenue out of aggregation.
  if (SkanManager::getResolvedSkanVersion() == std::optional<std::string>("3")) {
    return SkanManager::isSkanWindowOver(false);
  }
  return SkanManager::getCurrentSkanWindow() != 0;
}

NXBatchManager::NXBatchManager(std::shared_ptr<NXBatchManagerPersistence> storage) : storage_(std::move(storage)) {
  // The send id must be set before loading, because replayed reports build their keys from it.
  sendId_ = storage_->getSendId();
  loadFromStorage();
}

// Stored aggregates come first so that a replayed report finds the one it belongs to. Replay calls
// addToBatch directly, not admit: the reports are already in the journal, and shared_from_this
// does not work while the constructor runs.
void NXBatchManager::loadFromStorage() {
  {
    MutexLock lock(mapMutex_);
    for (std::shared_ptr<NXAdmonEvent>& event : storage_->getAllEvents()) {
      if (event->batchingKey()) eventsDictionary_[*event->batchingKey()] = std::move(event);
    }
  }
  // Reports a kill caught between the journal and their fold.
  for (std::shared_ptr<NXAdmonEvent>& report : storage_->unfoldedReports()) addToBatch(std::move(report));
  compactWhenIdle();
}

// Reads sendId_ without locking, so the caller must hold sendIdMutex_ when other threads may run.
// Fields are set in a fixed order and absent ones are left out: a report without "pcc" and one
// with an empty "pcc" get different keys.
std::string NXBatchManager::buildBatchingKey(const NXAdmonEvent& event) const {
  const Map args = parseMap(event.arguments());
  Map key;
  for (const char* field : kBatchingFields) {
    if (const Value* v = args.find(field)) key.set(field, *v);
  }
  key.set("send_id", sendId_);
  return newZpJSON(Value(std::move(key)));
}

void NXBatchManager::admit(std::shared_ptr<NXAdmonEvent> event) {
  if (!event) return;
  {
    // The write and the increment share one lock with compactWhenIdle. Otherwise a compaction
    // could run between them, see no pending report and erase the line just written.
    MutexLock lock(journalMutex_);
    if (!storage_->journalReport(*event)) {
      NUVARI_LOG(Warn, "ad revenue: the journal could not be written; the report is stored when folded");
    }
    ++pending_;
  }
  std::shared_ptr<NXBatchManager> self = shared_from_this();
  // The strong reference keeps the manager alive until the fold is done. The count drops only
  // after addToBatch returns, so the journal is not emptied while this report is waiting or being
  // folded.
  ZpUtils::admonBackgroundQueue().async([self, event = std::move(event)] {
    self->addToBatch(event);
    MutexLock lock(self->journalMutex_);
    --self->pending_;
  });
}

void NXBatchManager::addToBatch(std::shared_ptr<NXAdmonEvent> event) {
  if (!event) return;
  // Copied now because a report that becomes a new aggregate has its journal id cleared below,
  // before the store call needs it.
  const std::string reportId = event->journalId();
  MutexLock lock(mapMutex_);
  // Held from building the key until the map holds the result, so a sending run cannot raise the
  // send id in between. It is released before the database write, while the map lock stays held
  // and makes the run's key snapshot wait for this fold.
  std::unique_lock<std::mutex> sendIdLock(sendIdMutex_);
  const std::string key = buildBatchingKey(*event);
  const Map args = parseMap(event->arguments());
  const int64_t now = nowMillis();

  if (auto found = eventsDictionary_.find(key); found != eventsDictionary_.end()) {
    NXAdmonEvent& aggregate = *found->second;
    Map m = parseMap(aggregate.arguments());
    const float r = amountOf(m, "r") + amountOf(args, "r");
    const float adRevenue = amountOf(m, "ad_revenue") + amountOf(args, "ad_revenue");
    const Value* count = m.find("admon_count");
    // The stored count is narrowed to 32 bits and then added to in 64 bits, so the addition cannot
    // overflow. With "r" 0.25 and count 1, a report of 0.5 gives "r" 0.75 and count 2.
    const int64_t admonCount = static_cast<int32_t>(count ? count->integerValue() : 0) + int64_t{1};
    m.set("r", ZpUtils::singlePrecisionNumber(r));
    m.set("ad_revenue", ZpUtils::singlePrecisionNumber(adRevenue));
    m.set("admon_count", admonCount);
    m.set("last_update_timestamp", now);
    // Only the two amounts, the count and the last timestamp change; the first timestamp and the
    // copied flags stay those of the report that opened the aggregate.
    aggregate.setArguments(newZpJSON(Value(std::move(m))));
    aggregate.setBatchingKey(key);
    sendIdLock.unlock();
    storage_->updateEventToDB(aggregate, reportId);
    return;
  }

  // The new aggregate starts from the grouping fields in the key. "send_id" is dropped from the
  // arguments because it matters only for grouping, and report arguments outside the copied list
  // are discarded.
  Map fields = parseMap(key);
  fields.erase("send_id");
  fields.set("admon_count", 1);
  for (const char* copied : {"r", "ad_revenue", "is_revenue_event", "is_admon_revenue"}) {
    if (const Value* v = args.find(copied)) fields.set(copied, *v);
  }
  fields.set("first_update_timestamp", now);
  fields.set("last_update_timestamp", now);
  if (std::shared_ptr<NXConfigManager> config = NXConfigManager::sharedInstance();
      config && config->getConfig().debugAdmonEvents) {
    event->setDebug(true);
  }
  event->setArguments(newZpJSON(Value(std::move(fields))));
  event->setBatchingKey(key);
  event->setJournalId("");
  if (!event->eventIndex()) {
    event->setEventIndex(ZpUtils::getAdmonEventIndex());
    // The counter reaches the file before a row carries its index: a kill that
    // lost the increment would give the next launch's aggregate the same
    // index, and the service takes an index it has seen for a resend.
    NuvariUserDefaultsManager::sync();
  }
  // The report object itself becomes the aggregate, so later folds under this key change the same
  // object.
  eventsDictionary_[key] = event;
  sendIdLock.unlock();
  storage_->addEventToDB(*event, reportId);
}

void NXBatchManager::processEvents() {
  // runSendingRun clears the flag before it raises the send id, so a request made after that point
  // queues a run of its own.
  if (runQueued_.exchange(true)) return;  // the run already waiting covers this one
  std::shared_ptr<NXBatchManager> self = shared_from_this();
  ZpUtils::admonBackgroundQueue().async([self] { self->runSendingRun(); });
}

namespace {

// Like the delivery threads, sending waits (a second at a time) while the
// user has not answered the tracking prompt, for at most the configured time
// after the first session.
void waitForTrackingAuthorization() {
  while (ZpUtils::trackingAuthorizationWaitLeft() > 0) platform::current().clock->sleepFor(1.0);
}

}  // namespace

void NXBatchManager::runSendingRun() {
  // Raised before runQueued_ is cleared, so aggregatesDue, which reads the flag first, finds no
  // moment at which a starting run is invisible.
  activeRuns_.fetch_add(1);
  std::lock_guard<std::mutex> process(processMutex_);
  runQueued_.store(false);
  waitForTrackingAuthorization();
  platform::BackgroundTasks* tasks = platform::current().backgroundTasks.get();
  uint64_t task = 0;
  int64_t runSendId = 0;
  {
    std::lock_guard<std::mutex> sendIdLock(sendIdMutex_);
    if (tasks) task = tasks->beginTask("nuvari.admon.send", [] {});
    sendId_ = storage_->incSendId();
    // The run works with this copy. If the id goes from 5 to 6, keys with 5 or less are sent now,
    // while new reports collect under 6.
    runSendId = sendId_;
  }
  compactWhenIdle();

  // Keys are copied so that the map lock is free during sends and waits; folds and the completion
  // handlers need it.
  std::vector<std::string> keys;
  {
    MutexLock lock(mapMutex_);
    for (const auto& [key, event] : eventsDictionary_) keys.push_back(key);
  }
  auto gate = std::make_shared<DoneGate>();
  std::weak_ptr<NXBatchManager> weak = weak_from_this();
  int waits = 0;
  for (const std::string& key : keys) {
    // Any lower id qualifies, not just the previous one, so aggregates left over from failed runs
    // are tried again.
    if (sendIdOfKey(key) >= runSendId) continue;
    std::shared_ptr<NXAdmonEvent> aggregate;
    {
      MutexLock lock(mapMutex_);
      // Looked up again because a late answer to an earlier run may have removed the entry since
      // the snapshot.
      if (auto found = eventsDictionary_.find(key); found != eventsDictionary_.end()) aggregate = found->second;
    }
    if (!aggregate) continue;
    // The manager is captured weakly: it owns the map, the map owns the event and the event owns
    // this handler, so a strong capture would form a cycle. The gate is shared because an answer
    // may arrive after the run has given up waiting.
    aggregate->setAdmonEventCompletionHandler(
        [weak, key, gate](std::optional<Value> response, std::optional<std::string> /*error*/) {
          const Value* status = response ? response->get("status") : nullptr;
          if (status && status->stringOr("") == "ok") {
            if (std::shared_ptr<NXBatchManager> manager = weak.lock()) {
              MutexLock lock(manager->mapMutex_);
              if (auto found = manager->eventsDictionary_.find(key); found != manager->eventsDictionary_.end()) {
                manager->storage_->deleteEventFromDB(*found->second);
                manager->eventsDictionary_.erase(found);
              }
            }
          }
          // Released for failures too, and after the removal, so a run that saw its answers also
          // sees their aggregates gone.
          gate->release();
        });
    aggregate->send();
    // A send that made no request (no device key yet) has no answer to wait for.
    if (aggregate->requestQueued()) ++waits;
  }
  // Requests are already under way together, but the limit applies to each wait: three unanswered
  // sends can hold the run for 180 seconds.
  for (int i = 0; i < waits; ++i) gate->wait(kSendWaitSeconds);
  if (tasks) tasks->endTask(task);
  activeRuns_.fetch_sub(1);
}

void NXBatchManager::compactWhenIdle() {
  // The lock is kept through the compaction, so no report can be journaled between the check and
  // the emptying.
  MutexLock lock(journalMutex_);
  if (pending_ == 0) storage_->compactJournal();
}

int64_t NXBatchManager::sendId() const {
  std::lock_guard<std::mutex> lock(sendIdMutex_);
  return sendId_;
}

size_t NXBatchManager::aggregateCount() const {
  MutexLock lock(mapMutex_);
  return eventsDictionary_.size();
}

size_t NXBatchManager::aggregatesDue() const {
  size_t due = runQueued_.load() || activeRuns_.load() > 0 ? 1 : 0;
  // Read before the map lock is taken, so the two locks are not nested here. With a current id of
  // 4, keys with 2, 3 and 4 give two due, or three while a run is queued or active.
  const int64_t current = sendId();
  MutexLock lock(mapMutex_);
  for (const auto& [key, event] : eventsDictionary_) {
    if (sendIdOfKey(key) < current) ++due;
  }
  return due;
}

int64_t NXBatchManager::pendingReports() const {
  MutexLock lock(journalMutex_);
  return pending_;
}

}  // namespace nuvari
