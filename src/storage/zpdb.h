// The event database: one SQLite file per app and API secret, opened once
// per process and kept open, holding the records that wait for delivery
// (sessions, events, admon_batch_events) and the device_keys table. Any
// thread may call it; every SQLite statement call is serialised by the one
// class mutex. ZPDB owns the connection; records write their own rows.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/mutex.h"

namespace nuvari {

class ZPSAPI;
class ZPSession;
class ZPEvent;
class NXAdmonEvent;

// File name prefixes; only the first is ever opened.
inline constexpr const char* NUVARI_DATABASE_PREFIX = "Nuvari";
inline constexpr const char* ZEPPARA_DATABASE_PREFIX = "Zeppara";

// One row of device_keys.
struct DeviceKeyRow {
  std::string keySpace;
  std::string uniqueId;
  bool canonical = false;
};

// A statement prepared on a connection and finalised when this goes out of
// scope; its calls go through the class mutex of ZPDB. Used by one thread.
class ZPStatement {
 public:
  // Prepares `sql` on `db` (nullptr db: not ok).
  ZPStatement(sqlite3* db, const char* sql);
  // The same for a statement run once or more per record (`sql` a constant
  // text that lives as long as the program): it is taken from the
  // connection's cache (prepared there once) and given back to it,
  // reset with its bindings cleared, instead of being finalised. Each user
  // has the statement to itself; a second user meanwhile gets another one.
  enum class Reuse { Cached };
  ZPStatement(sqlite3* db, const char* sql, Reuse);
  ~ZPStatement();
  ZPStatement(const ZPStatement&) = delete;
  ZPStatement& operator=(const ZPStatement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  int prepareResult() const { return prepareResult_; }
  sqlite3_stmt* get() const { return statement_; }
  int step();
  int stepInsert(int64_t* rowId);
  int reset();

  // Binds (1-based); return the SQLite result code. Text is copied.
  int bindText(int index, const std::string& text);
  int bindOptionalText(int index, const std::optional<std::string>& text);
  int bindDouble(int index, double v);
  int bindInt(int index, int v);
  int bindInt64(int index, int64_t v);

  // Column reads of the current row.
  bool isNull(int column) const;
  std::optional<std::string> text(int column) const;
  double doubleAt(int column) const;
  int64_t int64At(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
  int prepareResult_ = SQLITE_MISUSE;
  sqlite3* cachedOn_ = nullptr;  // the connection whose cache it goes back to
  const char* cachedSql_ = nullptr;
};

class ZPDB {
 public:
  // The single object, created on first call (no file is opened yet).
  static ZPDB& shared();
  // The single object, or nullptr when none was created yet.
  static ZPDB* instance();
  // Sets key and secret on the single object and returns it.
  static ZPDB& initWithKey(const std::string& key, const std::string& secret);
  // Tests only: closes the connection and forgets the object, so that the
  // next shared() starts afresh (in the current sandbox's directories).
  static void resetForTesting();

  // The statement calls: each runs one SQLite call under the class mutex
  // and returns its result code.
  static int nuvari_sqlite3_exec(sqlite3* db, const char* sql,
                                 int (*callback)(void*, int, char**, char**), void* arg,
                                 char** error);
  static int nuvari_sqlite3_prepare_v2(sqlite3* db, const char* sql, int len,
                                       sqlite3_stmt** statement, const char** tail);
  static int nuvari_sqlite3_step(sqlite3_stmt* statement);
  // Steps an INSERT and reads the connection's last inserted row id in the
  // same locked call, so that another thread's insert cannot come between.
  static int nuvari_sqlite3_step_insert(sqlite3_stmt* statement, int64_t* rowId);
  static int nuvari_sqlite3_reset(sqlite3_stmt* statement);
  static int nuvari_sqlite3_finalize(sqlite3_stmt* statement);
  // true when `table` has a column named `field`.
  static bool check_field_exists(sqlite3* db, const std::string& table, const std::string& field);

  ZPDB(const ZPDB&) = delete;
  ZPDB& operator=(const ZPDB&) = delete;
  ~ZPDB();

  // The connection, opening the file first when that was not tried yet;
  // nullptr when the open failed (then for the rest of the process).
  sqlite3* get_connection();
  sqlite3* connection();
  // Opens the file once per process (WAL, synchronous NORMAL) and checks
  // its pages. A damaged file (unreadable header or schema, or pages the
  // check finds damaged) is renamed aside with its WAL
  // ("<file>.corrupt-<unix time>", kept as found) and a fresh one takes its
  // place, holding the rows SQLite could still read from every table of
  // the damaged one (read from a copy; bounded in steps and time). Blocks
  // for the page check (about 3 ms per MB of file: some 50 ms for a backlog
  // of 100 000 rows) and any salvage (some 0.6 s for that backlog).
  // Returns whether a connection exists.
  bool open();
  // Why storage failed, for the diagnostics: the reason the open failed
  // when there is no connection, else SQLite's message for the last
  // statement that failed.
  std::string failureReason();
  // Do nothing and return true: the connection stays open.
  bool close();
  bool database_close();
  // Full path of the file for `prefix` ("<dir>/<prefix>_<sha1(secret+bundle)>.sqlite").
  std::string filePath(const std::string& prefix) const;
  // "<dir>/<prefix>_<sha1(secret+bundle)><suffix>" in the application
  // support directory.
  static std::string pathFor(const std::string& prefix, const std::string& secret, const std::string& suffix);
  // The directory of the journal that goes with the database of `secret`.
  static std::string journalDirectory(const std::string& secret);

  // true when a stored session or event has unix_t below 0 or after now.
  bool isCorrupted();

  // Whether the table exists in its current shape; creates or migrates it
  // on the first call and caches the outcome. False without a connection.
  bool sessionReady();
  bool eventReady();
  bool admonEventReady();
  bool sessionsTableExists();
  bool eventsTableExists();
  bool admonEventsTableExists();

  // All rows as new records, oldest first; empty on any failure.
  std::vector<std::shared_ptr<ZPSession>> sessions();
  std::vector<std::shared_ptr<ZPEvent>> events();
  // Rows of admon_batch_events (aggregated ad revenue) with their batching
  // key ("" for NULL) and debug mark, oldest first.
  std::vector<std::shared_ptr<NXAdmonEvent>> admonEvents();
  // Event rows with serial >= minSerial in serial order, at most `limit`.
  std::vector<std::shared_ptr<ZPEvent>> eventsFrom(int64_t minSerial, int limit);
  // The same rows as the records they store, for delivery: a consent or
  // custom-user-id row becomes that record, any other row an event.
  std::vector<std::shared_ptr<ZPSAPI>> recordsFrom(int64_t minSerial, int limit);
  // Number of rows in events; 0 when not ready or on failure.
  int64_t countEvents();
  // The journal positions at or after `from` that rows of sessions and
  // events carry (empty on failure).
  std::unordered_set<uint64_t> storedJournalIds(uint64_t from);

  // Runs `body` inside one transaction and commits it, so that the rows of
  // many records become durable with one commit. The connection is this
  // thread's for the whole transaction: statements of other threads wait
  // until it has ended, so they are never committed or rolled back with it.
  // Transactions of different threads are serialised. Returns whether the commit
  // succeeded (on failure the transaction is rolled back). Without a
  // connection `body` still runs and the result is false. Called inside
  // another transaction of the same thread, `body` joins it (true). Blocks.
  bool runInTransaction(const std::function<void()>& body);

  // device_keys: whether the table exists (created on first call).
  bool deviceReady();
  // Rows other than the "IDFV" key space (any case); empty on failure.
  std::vector<DeviceKeyRow> loadSQLiteDeviceKeys();
  // Replaces every row in one transaction; keys lacking a field are skipped.
  // Returns whether the transaction committed.
  bool setDeviceKeys(const std::vector<DeviceKeyRow>& keys);

  std::string key() const;
  void setKey(const std::string& key);
  std::string secret() const;
  void setSecret(const std::string& secret);

 private:
  ZPDB() = default;
  bool tableExists(const char* name);
  bool ready(std::atomic<int>& cache, const char* table, const char* createSql,
             const std::vector<std::pair<const char*, const char*>>& added, const char* journalColumn);
  // `sql` is one of the file's constant texts (its statement is cached).
  std::vector<std::shared_ptr<ZPEvent>> readEvents(const char* sql, int64_t minSerial, int limit, bool bound);
  // Steps `sql`, a constant text of a statement without results, from the
  // connection's statement cache; the result code as nuvari_sqlite3_exec
  // gives it for the same text.
  static int execCached(sqlite3* db, const char* sql);
  bool execSimple(const char* sql);
  std::string applicationBundleId() const;

  mutable Mutex fieldsMutex_;
  std::string key_ GUARDED_BY(fieldsMutex_);
  std::string secret_ GUARDED_BY(fieldsMutex_);

  // Set once by open() under the class mutex; read afterwards.
  std::atomic<sqlite3*> connection_{nullptr};
  std::atomic<bool> openTried_{false};
  std::atomic<bool> retired_{false};
  // Why the open failed; written once by open() under the class mutex.
  std::string openFailure_;

  // Readiness caches: -1 unknown, 0 not ready, 1 ready.
  std::atomic<int> sessionReady_{-1};
  std::atomic<int> eventReady_{-1};
  std::atomic<int> admonReady_{-1};
  std::atomic<int> deviceReady_{-1};

  // Serialises transactions of different threads on the one connection;
  // recursive so that a transaction opened inside another (same thread)
  // joins the outer one instead of failing.
  std::recursive_mutex transactionMutex_;
  int transactionDepth_ = 0;  // guarded by transactionMutex_
};

}  // namespace nuvari
