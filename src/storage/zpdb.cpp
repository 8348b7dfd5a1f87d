#include "storage/zpdb.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "admon/admon_event.h"
#include "identity/device_facts.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "storage/db_salvage.h"
#include "storage/storage_status.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

// The class mutex: one SQLite call at a time for the whole process, and
// held from BEGIN to COMMIT by a transaction, so that another thread's
// statement never runs inside it (and is never committed or rolled back with
// it). Recursive: the transaction's own statements take it again.
std::recursive_mutex& classMutex() {
  static std::recursive_mutex m;
  return m;
}
using ClassLock = std::lock_guard<std::recursive_mutex>;

// SQLite's message for the last statement that failed (the diagnostics say
// why a row could not be written even after a later statement succeeded);
// guarded by the class mutex.
std::string& lastFailure() {
  static auto* const text = new std::string();
  return *text;
}
int noteFailure(sqlite3* db, int rc) {
  if (db && rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) lastFailure() = sqlite3_errmsg(db);
  return rc;
}

// Prepared statements not in use, per connection and SQL text (the callers'
// constant texts, told apart by address); guarded by the class mutex.
// Finalised before their connection is closed.
using StatementCache = std::map<std::pair<sqlite3*, const char*>, std::vector<sqlite3_stmt*>>;
StatementCache& statementCache() {
  static auto* const cache = new StatementCache();
  return *cache;
}

void finalizeCachedStatements(sqlite3* db) {
  auto& cache = statementCache();
  for (auto it = cache.lower_bound({db, nullptr}); it != cache.end() && it->first.first == db;) {
    for (sqlite3_stmt* s : it->second) sqlite3_finalize(s);
    it = cache.erase(it);
  }
}

// Guards the single object and the retired ones.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: the delivery threads use the database until the process
// ends, also while its exit handlers run.
std::unique_ptr<ZPDB>& singleObject() {
  static auto* const object = new std::unique_ptr<ZPDB>();
  return *object;
}
// Objects forgotten by resetForTesting stay alive (without a connection)
// so that a reference a test kept does not dangle.
std::vector<std::unique_ptr<ZPDB>>& retiredObjects() {
  static auto* const retired = new std::vector<std::unique_ptr<ZPDB>>();
  return *retired;
}

constexpr const char* kCreateSessions =
    "CREATE TABLE IF NOT EXISTS sessions (serial INTEGER PRIMARY KEY, sid VARCHAR(255) NOT NULL, "
    "os_version VARCHAR(32), app_version VARCHAR(32), nuvari_link TEXT,payload TEXT DEFAULT "
    "NULL,unix_t FLOAT NOT NULL,event_index INTEGER DEFAULT -1)";
constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events (serial INTEGER PRIMARY KEY, sid VARCHAR(255) NOT NULL, name "
    "VARCHAR(32) NOT NULL, args TEXT, delta_t FLOAT, unix_t FLOAT NOT NULL, sequence INTEGER "
    "DEFAULT -1,payload TEXT DEFAULT NULL,event_index INTEGER DEFAULT -1)";
constexpr const char* kCreateAdmon =
    "CREATE TABLE IF NOT EXISTS admon_batch_events (serial INTEGER PRIMARY KEY, sid VARCHAR(255) "
    "NOT NULL, name VARCHAR(32) NOT NULL, args TEXT, delta_t FLOAT, unix_t FLOAT NOT NULL, "
    "sequence INTEGER DEFAULT -1,payload TEXT DEFAULT NULL,batchField TEXT DEFAULT "
    "NULL,event_index INTEGER DEFAULT -1,debug INTEGER DEFAULT 0)";
constexpr const char* kCreateDeviceKeys =
    "CREATE TABLE IF NOT EXISTS device_keys (keyspace TEXT PRIMARY KEY,uniqueid TEXT,canonical "
    "BOOLEAN)";

constexpr const char* kSelectEvents =
    "SELECT serial, sid, name, args, delta_t, unix_t, sequence, payload, event_index FROM events "
    "ORDER BY serial";
constexpr const char* kSelectEventsFrom =
    "SELECT serial, sid, name, args, delta_t, unix_t, sequence, payload, event_index FROM events "
    "WHERE serial >= ? ORDER BY serial LIMIT ?";

std::string hexOf(const platform::Sha1Digest& digest) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Closes a connection to a damaged file without checkpointing its WAL into
// it, so that the file and its WAL are set aside as they were found.
void closeUntouched(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// Opens `path` and makes sure SQLite can read it; returns the result code
// of the first failing step (SQLITE_OK with *out set on success).
int openAndCheck(const std::string& path, sqlite3** out) {
  *out = nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    if (db) sqlite3_close(db);
    return rc;
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, 1000);
  // Both pragmas and the schema read touch the file, so a file that is no
  // database (or whose header or schema is damaged) is found here.
  rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // Rows are written once and read back rarely: a small page cache keeps the
  // library's memory flat while a large backlog waits in the file.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    closeUntouched(db);
    return rc;
  }
  *out = db;
  return SQLITE_OK;
}

// Renames the database and its WAL aside; false when the main file could
// not be moved. An empty WAL holds nothing and the -shm file is only an
// index of the WAL: both are removed, as a file left behind would be taken
// for part of the next file at this path.
bool setAside(const std::string& path) {
  const auto stamp = static_cast<long long>(platform::current().clock->now());
  const std::string target = path + ".corrupt-" + std::to_string(stamp);
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec) return false;
  const std::string wal = path + "-wal";
  std::error_code ignored;
  if (std::filesystem::file_size(wal, ignored) > 0 && !ignored) {
    std::filesystem::rename(wal, target + "-wal", ignored);
  }
  std::filesystem::remove(wal, ignored);
  std::filesystem::remove(path + "-shm", ignored);
  return true;
}

// false when `path` exists, is not empty and does not start with the
// SQLite header text: such a file is set aside before SQLite touches it (and
// its -wal/-shm files).
bool hasDatabaseHeader(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;  // missing (created fresh) or unreadable (the open reports it)
  char header[16] = {};
  const size_t n = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  if (n == 0) return true;
  static const char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  return n == sizeof header && std::memcmp(header, kMagic, sizeof header) == 0;
}

bool isSimpleName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- ZPStatement -----------------------------------------------------------

ZPStatement::ZPStatement(sqlite3* db, const char* sql) {
  if (!db) return;
  prepareResult_ = ZPDB::nuvari_sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  if (prepareResult_ != SQLITE_OK && statement_) {
    ZPDB::nuvari_sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

ZPStatement::ZPStatement(sqlite3* db, const char* sql, Reuse) {
  if (!db) return;
  ClassLock lock(classMutex());
  auto& free = statementCache()[{db, sql}];
  if (!free.empty()) {
    statement_ = free.back();
    free.pop_back();
    prepareResult_ = SQLITE_OK;
  } else {
    prepareResult_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (prepareResult_ != SQLITE_OK && statement_) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  if (statement_) {
    cachedOn_ = db;
    cachedSql_ = sql;
  }
}

ZPStatement::~ZPStatement() {
  if (!statement_) return;
  if (!cachedOn_) {
    ZPDB::nuvari_sqlite3_finalize(statement_);
    return;
  }
  ClassLock lock(classMutex());
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  statementCache()[{cachedOn_, cachedSql_}].push_back(statement_);
}

int ZPStatement::step() { return statement_ ? ZPDB::nuvari_sqlite3_step(statement_) : SQLITE_MISUSE; }
int ZPStatement::stepInsert(int64_t* rowId) {
  return statement_ ? ZPDB::nuvari_sqlite3_step_insert(statement_, rowId) : SQLITE_MISUSE;
}
int ZPStatement::reset() { return statement_ ? ZPDB::nuvari_sqlite3_reset(statement_) : SQLITE_MISUSE; }

int ZPStatement::bindText(int index, const std::string& text) {
  if (!statement_) return SQLITE_MISUSE;
  return sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}
int ZPStatement::bindOptionalText(int index, const std::optional<std::string>& text) {
  if (!statement_) return SQLITE_MISUSE;
  if (!text) return sqlite3_bind_null(statement_, index);
  return bindText(index, *text);
}
int ZPStatement::bindDouble(int index, double v) {
  return statement_ ? sqlite3_bind_double(statement_, index, v) : SQLITE_MISUSE;
}
int ZPStatement::bindInt(int index, int v) {
  return statement_ ? sqlite3_bind_int(statement_, index, v) : SQLITE_MISUSE;
}
int ZPStatement::bindInt64(int index, int64_t v) {
  return statement_ ? sqlite3_bind_int64(statement_, index, v) : SQLITE_MISUSE;
}
bool ZPStatement::isNull(int column) const {
  return !statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}
std::optional<std::string> ZPStatement::text(int column) const {
  if (isNull(column)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(statement_, column);
  if (!p) return std::nullopt;
  const int n = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}
double ZPStatement::doubleAt(int column) const {
  return statement_ ? sqlite3_column_double(statement_, column) : 0.0;
}
int64_t ZPStatement::int64At(int column) const {
  return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

// --- class-level -----------------------------------------------------------

ZPDB& ZPDB::shared() {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& object = singleObject();
  if (!object) object.reset(new ZPDB());
  return *object;
}

ZPDB* ZPDB::instance() {
  std::lock_guard<std::mutex> lock(registryMutex());
  return singleObject().get();
}

ZPDB& ZPDB::initWithKey(const std::string& key, const std::string& secret) {
  ZPDB& db = shared();
  MutexLock lock(db.fieldsMutex_);
  db.key_ = key;
  db.secret_ = secret;
  return db;
}

void ZPDB::resetForTesting() {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& object = singleObject();
  if (!object) return;
  {
    ClassLock statementLock(classMutex());
    object->retired_ = true;
    if (sqlite3* db = object->connection_.exchange(nullptr)) {
      finalizeCachedStatements(db);
      sqlite3_close_v2(db);
    }
  }
  retiredObjects().push_back(std::move(object));
}

ZPDB::~ZPDB() {
  if (sqlite3* db = connection_.exchange(nullptr)) {
    ClassLock lock(classMutex());
    finalizeCachedStatements(db);
    sqlite3_close_v2(db);
  }
}

namespace {
// A statement that failed inside a transaction can end it (a full disk):
// the COMMIT or ROLLBACK after it then fails for want of a transaction, and
// the first failure is the one worth telling.
bool endsNoTransaction(sqlite3* db, const char* sql) {
  const bool ending = sql && (std::strncmp(sql, "COMMIT", 6) == 0 || std::strncmp(sql, "ROLLBACK", 8) == 0);
  return ending && db && sqlite3_get_autocommit(db) != 0;
}
}  // namespace

int ZPDB::nuvari_sqlite3_exec(sqlite3* db, const char* sql,
                              int (*callback)(void*, int, char**, char**), void* arg,
                              char** error) {
  ClassLock lock(classMutex());
  const bool noTransaction = endsNoTransaction(db, sql);
  const int rc = sqlite3_exec(db, sql, callback, arg, error);
  if (!noTransaction) noteFailure(db, rc);
  return rc;
}

int ZPDB::execCached(sqlite3* db, const char* sql) {
  if (!db) return SQLITE_MISUSE;
  ClassLock lock(classMutex());
  const bool noTransaction = endsNoTransaction(db, sql);
  ZPStatement statement(db, sql, ZPStatement::Reuse::Cached);
  int rc = statement.ok() ? sqlite3_step(statement.get()) : statement.prepareResult();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  if (!noTransaction) noteFailure(db, rc);
  return rc;
}

int ZPDB::nuvari_sqlite3_prepare_v2(sqlite3* db, const char* sql, int len,
                                    sqlite3_stmt** statement, const char** tail) {
  ClassLock lock(classMutex());
  return sqlite3_prepare_v2(db, sql, len, statement, tail);
}

int ZPDB::nuvari_sqlite3_step(sqlite3_stmt* statement) {
  ClassLock lock(classMutex());
  return noteFailure(sqlite3_db_handle(statement), sqlite3_step(statement));
}

int ZPDB::nuvari_sqlite3_step_insert(sqlite3_stmt* statement, int64_t* rowId) {
  ClassLock lock(classMutex());
  const int rc = noteFailure(sqlite3_db_handle(statement), sqlite3_step(statement));
  if (rowId && (rc == SQLITE_DONE || rc == SQLITE_ROW)) {
    *rowId = sqlite3_last_insert_rowid(sqlite3_db_handle(statement));
  }
  return rc;
}

int ZPDB::nuvari_sqlite3_reset(sqlite3_stmt* statement) {
  ClassLock lock(classMutex());
  return sqlite3_reset(statement);
}

int ZPDB::nuvari_sqlite3_finalize(sqlite3_stmt* statement) {
  ClassLock lock(classMutex());
  return sqlite3_finalize(statement);
}

bool ZPDB::check_field_exists(sqlite3* db, const std::string& table, const std::string& field) {
  // The table name becomes part of the SQL text: accept plain names only.
  if (!db || !isSimpleName(table)) return false;
  const std::string sql = "PRAGMA table_info(" + table + ")";
  ZPStatement statement(db, sql.c_str());
  if (!statement.ok()) return false;
  while (statement.step() == SQLITE_ROW) {
    if (statement.text(1) == field) return true;
  }
  return false;
}

// --- connection ------------------------------------------------------------

sqlite3* ZPDB::get_connection() {
  if (sqlite3* db = connection_.load()) return db;
  open();
  return connection_.load();
}

sqlite3* ZPDB::connection() { return connection_.load(); }

bool ZPDB::open() {
  if (retired_) return false;
  // Everything the open needs is computed before taking the class mutex.
  const std::string path = filePath(NUVARI_DATABASE_PREFIX);
  const std::string dir = platform::current().app.applicationSupportDir;
  ClassLock lock(classMutex());
  if (openTried_) return connection_.load() != nullptr;
  openTried_ = true;
  (void)sqlite3_threadsafe();
  if (sqlite3_initialize() != SQLITE_OK) return false;
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // failure shows at open

  // A salvaged file is complete before the damaged one is moved aside: one
  // found without a file at the path is the end of a salvage cut short
  // (and a WAL still there was the damaged file's, already salvaged).
  const std::string rebuilt = path + ".salvaged";
  if (!std::filesystem::exists(path, ec) && std::filesystem::exists(rebuilt, ec)) {
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    std::filesystem::rename(rebuilt, path, ec);
  }

  sqlite3* db = nullptr;
  int rc = hasDatabaseHeader(path) ? openAndCheck(path, &db) : SQLITE_NOTADB;
  // The open reads only the header and the schema; damage further inside
  // the file (a page overwritten, the file cut short) shows in the page
  // check, which reads every page once per launch.
  if (rc == SQLITE_OK && !salvage::pagesLookSound(db)) {
    closeUntouched(db);
    db = nullptr;
    rc = SQLITE_CORRUPT;
  }
  int finalRc = rc;
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
    // A damaged file would otherwise leave every later launch without
    // durability: the rows SQLite can still read go into a new file, the
    // damaged one is kept aside for inspection, and the new one takes its
    // place (a new empty one when nothing could be read).
    const salvage::Outcome saved = salvage::salvageFile(path, rebuilt);
    if (setAside(path)) {
      std::error_code renamed;
      if (saved.built) std::filesystem::rename(rebuilt, path, renamed);
      if (!saved.built || renamed) {
        std::error_code ignored;
        std::filesystem::remove(rebuilt, ignored);
      }
      const int64_t kept = saved.built && !renamed ? saved.rows : 0;
      NUVARI_LOG(Warn, "a damaged event database was set aside in ", dir, "; ", kept,
                 " readable rows were saved into the new one",
                 saved.exhausted ? " (salvage stopped at its limit)" : "");
      finalRc = openAndCheck(path, &db);
    } else {
      std::error_code ignored;
      std::filesystem::remove(rebuilt, ignored);
    }
  }
  connection_ = db;
  // The file name is made from the secret: only the directory is named.
  if (!db) {
    openFailure_ = std::string("cannot be opened: ") + sqlite3_errstr(finalRc);
    NUVARI_LOG(Error, "the event database in ", dir, " cannot be opened (", sqlite3_errstr(finalRc),
               "): reports are not kept across launches");
    StorageStatus::shared().failed(StorageStatus::Store::Database, dir, openFailure_, true);
  }
  return db != nullptr;
}

std::string ZPDB::failureReason() {
  ClassLock lock(classMutex());
  sqlite3* db = connection_.load();
  if (!db) return openFailure_.empty() ? std::string("not open") : openFailure_;
  return lastFailure().empty() ? std::string(sqlite3_errmsg(db)) : lastFailure();
}

bool ZPDB::close() { return true; }
bool ZPDB::database_close() { return true; }

std::string ZPDB::applicationBundleId() const { return ZpUtils::applicationBundleId(); }

std::string ZPDB::filePath(const std::string& prefix) const { return pathFor(prefix, secret(), ".sqlite"); }

std::string ZPDB::pathFor(const std::string& prefix, const std::string& secret, const std::string& suffix) {
  const std::string name = prefix + "_" + hexOf(platform::sha1(secret + ZpUtils::applicationBundleId())) + suffix;
  return platform::current().app.applicationSupportDir + "/" + name;
}

std::string ZPDB::journalDirectory(const std::string& secret) {
  return pathFor(NUVARI_DATABASE_PREFIX, secret, ".journal");
}

std::string ZPDB::key() const {
  MutexLock lock(fieldsMutex_);
  return key_;
}
void ZPDB::setKey(const std::string& key) {
  MutexLock lock(fieldsMutex_);
  key_ = key;
}
std::string ZPDB::secret() const {
  MutexLock lock(fieldsMutex_);
  return secret_;
}
void ZPDB::setSecret(const std::string& secret) {
  MutexLock lock(fieldsMutex_);
  secret_ = secret;
}

bool ZPDB::execSimple(const char* sql) {
  sqlite3* db = get_connection();
  if (!db) return false;
  return nuvari_sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// --- tables ----------------------------------------------------------------

bool ZPDB::tableExists(const char* name) {
  sqlite3* db = get_connection();
  if (!db) return false;
  const std::string sql =
      std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + name + "'";
  ZPStatement statement(db, sql.c_str());
  if (!statement.ok()) return false;
  if (statement.step() != SQLITE_ROW) return false;
  return statement.int64At(0) == 1;
}

bool ZPDB::sessionsTableExists() { return tableExists("sessions"); }
bool ZPDB::eventsTableExists() { return tableExists("events"); }
bool ZPDB::admonEventsTableExists() { return tableExists("admon_batch_events"); }

bool ZPDB::ready(std::atomic<int>& cache, const char* table, const char* createSql,
                 const std::vector<std::pair<const char*, const char*>>& added, const char* journalColumn) {
  sqlite3* db = get_connection();
  if (!db) {
    cache = -1;
    return false;
  }
  const int known = cache.load();
  if (known >= 0) return known == 1;
  bool ok = false;
  if (tableExists(table)) {
    for (const auto& [field, alter] : added) {
      if (!check_field_exists(db, table, field)) {
        nuvari_sqlite3_exec(db, alter, nullptr, nullptr, nullptr);  // errors ignored
      }
    }
    ok = true;
  } else {
    ok = nuvari_sqlite3_exec(db, createSql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The journal position of a row's record: a table without it cannot take
  // the rows of records that came through the journal.
  if (ok && journalColumn && !check_field_exists(db, table, "journal_seq")) {
    ok = nuvari_sqlite3_exec(db, journalColumn, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  cache = ok ? 1 : 0;
  return ok;
}

bool ZPDB::sessionReady() {
  static const auto* const kAdded = new std::vector<std::pair<const char*, const char*>>{
      {"nuvari_link", "ALTER TABLE sessions ADD COLUMN nuvari_link TEXT DEFAULT NULL"},
      {"payload", "ALTER TABLE sessions ADD COLUMN payload TEXT DEFAULT NULL"},
      {"event_index", "ALTER TABLE sessions ADD COLUMN event_index INTEGER DEFAULT -1"},
  };
  return ready(sessionReady_, "sessions", kCreateSessions, *kAdded,
               "ALTER TABLE sessions ADD COLUMN journal_seq INTEGER DEFAULT NULL");
}

bool ZPDB::eventReady() {
  static const auto* const kAdded = new std::vector<std::pair<const char*, const char*>>{
      {"sequence", "ALTER TABLE events ADD COLUMN sequence INTEGER DEFAULT -1"},
      {"payload", "ALTER TABLE events ADD COLUMN payload TEXT DEFAULT NULL"},
      {"event_index", "ALTER TABLE events ADD COLUMN event_index INTEGER DEFAULT -1"},
  };
  return ready(eventReady_, "events", kCreateEvents, *kAdded,
               "ALTER TABLE events ADD COLUMN journal_seq INTEGER DEFAULT NULL");
}

bool ZPDB::admonEventReady() { return ready(admonReady_, "admon_batch_events", kCreateAdmon, {}, nullptr); }

// --- readers ---------------------------------------------------------------

namespace {

// A row's payload: absent for NULL, else read from its text.
void setPayloadFrom(ZPSAPI& record, const std::optional<std::string>& text) {
  if (text) record.setPayloadFromText(*text);
  else record.setPayload(std::nullopt);
}


}  // namespace

std::vector<std::shared_ptr<ZPSession>> ZPDB::sessions() {
  std::vector<std::shared_ptr<ZPSession>> out;
  if (!sessionReady()) return out;
  ZPStatement statement(get_connection(),
                        "SELECT serial, sid, os_version, app_version, nuvari_link, payload, unix_t, "
                        "event_index FROM sessions ORDER BY serial");
  if (!statement.ok()) return out;
  const std::string k = key(), s = secret();
  const ReadBack facts = ZPSAPI::currentFacts();  // once per call, not per row
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    auto session = std::make_shared<ZPSession>(k, s, facts);
    session->setTimestamp(statement.doubleAt(6));
    session->setSessionId(statement.text(1).value_or("unknown"));
    session->setRowId(statement.int64At(0));
    session->setOsVersion(statement.text(2).value_or("unknown"));
    session->setAppVersion(statement.text(3).value_or("unknown"));
    session->setNuvariLink(statement.text(4));
    session->setEventIndex(statement.int64At(7));  // NULL reads as 0
    setPayloadFrom(*session, statement.text(5));
    out.push_back(std::move(session));
  }
  if (rc == SQLITE_DONE) statement.reset();
  return out;
}

std::vector<std::shared_ptr<ZPEvent>> ZPDB::readEvents(const char* sql, int64_t minSerial, int limit,
                                                       bool bound) {
  std::vector<std::shared_ptr<ZPEvent>> out;
  if (!eventReady()) return out;
  // Cached: a backlog is read back a chunk at a time.
  ZPStatement statement(get_connection(), sql, ZPStatement::Reuse::Cached);
  if (!statement.ok()) return out;
  if (bound) {
    if (statement.bindInt64(1, minSerial) != SQLITE_OK || statement.bindInt(2, limit) != SQLITE_OK) {
      return out;
    }
  }
  const std::string k = key(), s = secret();
  const ReadBack facts = ZPSAPI::currentFacts();  // once per call, not per row
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    auto event = std::make_shared<ZPEvent>(k, s, facts);
    event->setTimestamp(statement.doubleAt(5));
    event->setSessionId(statement.text(1).value_or("unknown"));
    event->setRowId(statement.int64At(0));
    event->setDelta(statement.doubleAt(4));
    event->setName(statement.text(2).value_or("unknown"));
    event->setArguments(statement.text(3).value_or("{}"));
    event->setSequence(static_cast<uint64_t>(statement.int64At(6)));
    event->setEventIndex(statement.int64At(8));  // NULL reads as 0
    setPayloadFrom(*event, statement.text(7));
    out.push_back(std::move(event));
  }
  if (rc == SQLITE_DONE) statement.reset();
  return out;
}

std::vector<std::shared_ptr<ZPEvent>> ZPDB::events() { return readEvents(kSelectEvents, 0, 0, false); }

std::vector<std::shared_ptr<ZPEvent>> ZPDB::eventsFrom(int64_t minSerial, int limit) {
  if (limit <= 0) return {};
  return readEvents(kSelectEventsFrom, minSerial, limit, true);
}

std::vector<std::shared_ptr<ZPSAPI>> ZPDB::recordsFrom(int64_t minSerial, int limit) {
  std::vector<std::shared_ptr<ZPSAPI>> out;
  std::vector<std::shared_ptr<ZPEvent>> rows = eventsFrom(minSerial, limit);
  out.reserve(rows.size());
  for (std::shared_ptr<ZPEvent>& row : rows) {
    if (std::shared_ptr<ZPGDPREvent> consent = ZPGDPREvent::fromRow(*row)) {
      out.push_back(std::move(consent));
    } else if (std::shared_ptr<ZPCustomUserIdEvent> custom = ZPCustomUserIdEvent::fromRow(*row)) {
      out.push_back(std::move(custom));
    } else {
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<std::shared_ptr<NXAdmonEvent>> ZPDB::admonEvents() {
  std::vector<std::shared_ptr<NXAdmonEvent>> out;
  if (!admonEventReady()) return out;
  ZPStatement statement(get_connection(),
                        "SELECT serial, sid, name, args, delta_t, unix_t, sequence, payload, batchField, "
                        "event_index, debug FROM admon_batch_events ORDER BY serial");
  if (!statement.ok()) return out;
  const std::string k = key(), s = secret();
  const ReadBack facts = ZPSAPI::currentFacts();
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    auto event = std::make_shared<NXAdmonEvent>(k, s, facts);
    event->setRowId(statement.int64At(0));
    event->setSessionId(statement.text(1).value_or("unknown"));
    event->setName(statement.text(2).value_or("unknown"));
    event->setArguments(statement.text(3).value_or("{}"));
    event->setDelta(statement.doubleAt(4));
    event->setTimestamp(statement.doubleAt(5));
    event->setSequence(static_cast<uint64_t>(statement.int64At(6)));
    setPayloadFrom(*event, statement.text(7));
    event->setBatchingKey(statement.text(8).value_or(""));
    if (!statement.isNull(9)) event->setEventIndex(statement.int64At(9));
    event->setDebug(statement.int64At(10) != 0);
    out.push_back(std::move(event));
  }
  if (rc == SQLITE_DONE) statement.reset();
  return out;
}

int64_t ZPDB::countEvents() {
  if (!eventReady()) return 0;
  ZPStatement statement(get_connection(), "SELECT count(*) FROM events");
  if (!statement.ok() || statement.step() != SQLITE_ROW) return 0;
  return statement.int64At(0);
}

std::unordered_set<uint64_t> ZPDB::storedJournalIds(uint64_t from) {
  std::unordered_set<uint64_t> out;
  if (!sessionReady() || !eventReady()) return out;
  ZPStatement statement(get_connection(),
                        "SELECT journal_seq FROM events WHERE journal_seq >= ?1 UNION ALL "
                        "SELECT journal_seq FROM sessions WHERE journal_seq >= ?1");
  if (!statement.ok() || statement.bindInt64(1, static_cast<int64_t>(from)) != SQLITE_OK) return out;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) out.insert(static_cast<uint64_t>(statement.int64At(0)));
  if (rc == SQLITE_DONE) statement.reset();
  return out;
}

bool ZPDB::isCorrupted() {
  sqlite3* db = get_connection();
  if (!db) return false;
  ZPStatement statement(db, "SELECT unix_t FROM sessions UNION ALL SELECT unix_t FROM events");
  if (!statement.ok()) return false;
  const double now = platform::current().clock->now();
  while (statement.step() == SQLITE_ROW) {
    const double t = statement.doubleAt(0);
    if (t < 0 || t > now) return true;
  }
  return false;
}

// --- transactions ----------------------------------------------------------

bool ZPDB::runInTransaction(const std::function<void()>& body) {
  std::lock_guard<std::recursive_mutex> lock(transactionMutex_);
  ClassLock connection(classMutex());
  sqlite3* db = get_connection();
  const bool nested = transactionDepth_ > 0;
  // The three statements come from the connection's cache: a transaction
  // runs for every few records, and parsing them each time showed.
  const bool begun = nested || (db && execCached(db, "BEGIN TRANSACTION") == SQLITE_OK);
  bool bodyOk = true;
  ++transactionDepth_;
  try {
    if (body) body();
  } catch (...) {
    bodyOk = false;
  }
  --transactionDepth_;
  if (nested) return bodyOk;
  if (!begun) return false;
  if (bodyOk && execCached(db, "COMMIT TRANSACTION") == SQLITE_OK) return true;
  execCached(db, "ROLLBACK TRANSACTION");
  return false;
}

// --- device keys -----------------------------------------------------------

bool ZPDB::deviceReady() {
  sqlite3* db = get_connection();
  if (!db) {
    deviceReady_ = -1;
    return false;
  }
  const int known = deviceReady_.load();
  if (known >= 0) return known == 1;
  const bool ok = nuvari_sqlite3_exec(db, kCreateDeviceKeys, nullptr, nullptr, nullptr) == SQLITE_OK;
  deviceReady_ = ok ? 1 : 0;
  return ok;
}

std::vector<DeviceKeyRow> ZPDB::loadSQLiteDeviceKeys() {
  std::vector<DeviceKeyRow> out;
  if (!deviceReady()) return out;
  ZPStatement statement(get_connection(),
                        "SELECT keyspace, uniqueid, canonical from device_keys where "
                        "UPPER(keyspace) <> 'IDFV'");
  if (!statement.ok()) return out;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    auto keySpace = statement.text(0);
    auto uniqueId = statement.text(1);
    if (!keySpace || !uniqueId) continue;
    out.push_back(DeviceKeyRow{std::move(*keySpace), std::move(*uniqueId), statement.int64At(2) != 0});
  }
  if (rc == SQLITE_DONE) statement.reset();
  return out;
}

bool ZPDB::setDeviceKeys(const std::vector<DeviceKeyRow>& keys) {
  if (!deviceReady()) return false;
  std::lock_guard<std::recursive_mutex> lock(transactionMutex_);
  ClassLock connection(classMutex());
  sqlite3* db = get_connection();
  // Inside a transaction of this thread, a savepoint keeps the rewrite
  // all-or-nothing without ending the outer transaction.
  const bool nested = transactionDepth_ > 0;
  const char* begin = nested ? "SAVEPOINT device_keys" : "BEGIN TRANSACTION";
  const char* commit = nested ? "RELEASE device_keys" : "COMMIT TRANSACTION";
  auto rollback = [&] {
    if (nested) {
      nuvari_sqlite3_exec(db, "ROLLBACK TO device_keys", nullptr, nullptr, nullptr);
      nuvari_sqlite3_exec(db, "RELEASE device_keys", nullptr, nullptr, nullptr);
    } else {
      nuvari_sqlite3_exec(db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    }
    return false;
  };
  if (nuvari_sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
  if (nuvari_sqlite3_exec(db, "DELETE FROM device_keys", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
  {
    ZPStatement insert(db, "INSERT INTO device_keys(keyspace, uniqueid, canonical) VALUES(?, ?, ?)");
    if (!insert.ok()) return rollback();
    for (const DeviceKeyRow& row : keys) {
      if (row.keySpace.empty() || row.uniqueId.empty()) continue;
      insert.bindText(1, row.keySpace);
      insert.bindText(2, row.uniqueId);
      insert.bindInt(3, row.canonical ? 1 : 0);
      insert.step();  // the outcome of one insert is not looked at
      insert.reset();
    }
  }
  if (nuvari_sqlite3_exec(db, commit, nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
  return true;
}

}  // namespace nuvari
