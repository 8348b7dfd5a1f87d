#include "platform/linux/sqlite_kv_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/crypto.h"
#include "util/log.h"
#include "util/mutex.h"

namespace nuvari::platform {

namespace {

// ---------------------------------------------------------------------------
// Value encoding: a format byte, then one tagged item. Integers are zig-zag
// varints, doubles their 8 IEEE bytes (little end first), texts and
// containers a varint length/count followed by their contents.

constexpr uint8_t kFormat = 0x01;
enum Tag : uint8_t { kNull = 0, kFalse, kTrue, kInt, kDouble, kString, kList, kMap, kOther };
constexpr int kMaxDepth = 200;
// Room reserved ahead for a container is capped: a damaged count is checked
// only against the bytes left, and each of up to kMaxDepth nested levels
// reserving that much would claim memory far beyond the input's size.
constexpr uint64_t kMaxReserve = 256;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void putText(std::string& out, const std::string& s) {
  putVarint(out, s.size());
  out.append(s);
}

bool getText(std::string_view& in, std::string& s) {
  uint64_t n = 0;
  if (!getVarint(in, n) || n > in.size()) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

void encodeInto(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.push_back(static_cast<char>(kNull));
      return;
    case Value::Kind::Bool:
      out.push_back(static_cast<char>(v.boolValue() ? kTrue : kFalse));
      return;
    case Value::Kind::Integer: {
      const auto i = static_cast<uint64_t>(*v.integer());
      out.push_back(static_cast<char>(kInt));
      putVarint(out, (i << 1) ^ (*v.integer() < 0 ? ~uint64_t{0} : 0));
      return;
    }
    case Value::Kind::Double: {
      const double d = *v.number();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back(static_cast<char>(kDouble));
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      return;
    }
    case Value::Kind::String:
      out.push_back(static_cast<char>(kString));
      putText(out, *v.string());
      return;
    case Value::Kind::List:
      out.push_back(static_cast<char>(kList));
      putVarint(out, v.list()->size());
      for (const Value& item : *v.list()) encodeInto(item, out);
      return;
    case Value::Kind::Map:
      out.push_back(static_cast<char>(kMap));
      putVarint(out, v.map()->size());
      for (const auto& [k, item] : *v.map()) {
        putText(out, k);
        encodeInto(item, out);
      }
      return;
    case Value::Kind::Other:
      out.push_back(static_cast<char>(kOther));
      putText(out, v.other()->description);
      return;
  }
}

bool decodeFrom(std::string_view& in, int depth, Value& out) {
  if (in.empty() || depth > kMaxDepth) return false;
  const auto tag = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  switch (tag) {
    case kNull: out = Value(); return true;
    case kFalse: out = Value(false); return true;
    case kTrue: out = Value(true); return true;
    case kInt: {
      uint64_t z = 0;
      if (!getVarint(in, z)) return false;
      out = Value(static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)));
      return true;
    }
    case kDouble: {
      if (in.size() < 8) return false;
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
      in.remove_prefix(8);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      out = Value(d);
      return true;
    }
    case kString:
    case kOther: {
      std::string s;
      if (!getText(in, s)) return false;
      out = tag == kString ? Value(std::move(s)) : Value::other(std::move(s));
      return true;
    }
    case kList: {
      uint64_t n = 0;
      if (!getVarint(in, n) || n > in.size()) return false;  // every item takes a byte
      List list;
      list.reserve(std::min(n, kMaxReserve));
      for (uint64_t i = 0; i < n; ++i) {
        Value item;
        if (!decodeFrom(in, depth + 1, item)) return false;
        list.push_back(std::move(item));
      }
      out = Value(std::move(list));
      return true;
    }
    case kMap: {
      uint64_t n = 0;
      if (!getVarint(in, n) || n > in.size() / 2) return false;  // key length + tag
      Map map;
      map.reserve(std::min(n, kMaxReserve));
      for (uint64_t i = 0; i < n; ++i) {
        std::string key;
        Value item;
        if (!getText(in, key) || !decodeFrom(in, depth + 1, item)) return false;
        map.set(std::move(key), std::move(item));
      }
      out = Value(std::move(map));
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// One SQLite connection on one store file. Not thread-safe: each store
// guards its Db with a mutex of its own.

class Db {
 public:
  enum class Read { Found, Absent, Failed };

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { close(); }

  // Opens `path` (empty: memory). A file that is not a readable database is
  // moved aside and replaced by a fresh one; a file that cannot be opened
  // at all leaves the store in memory.
  void open(const std::string& path) {
    path_ = path;
    if (path.empty()) {
      openMemory();
      return;
    }
    int rc = tryOpen(path);
    if (rc == kCorrupt) {
      close();
      if (moveAside(path)) rc = tryOpen(path);
    }
    if (rc != SQLITE_OK) {
      close();
      NUVARI_LOG(Warn, "the preference store ", path, " cannot be opened (",
                 rc == kCorrupt ? "damaged and cannot be replaced" : sqlite3_errstr(rc),
                 "): settings are kept in memory only and start afresh at the next launch");
      openMemory();
    }
  }

  bool inMemory() const { return memory_; }

  Read read(std::string_view key, std::string& blob) {
    if (!db_ || key.size() > kMaxKey) return Read::Failed;
    sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(get_);
    Read result = Read::Failed;
    if (rc == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(get_, 0);
      const int n = sqlite3_column_bytes(get_, 0);
      blob.assign(static_cast<const char*>(data ? data : ""), static_cast<size_t>(n));
      result = Read::Found;
    } else if (rc == SQLITE_DONE) {
      result = Read::Absent;
    } else {
      note(rc);
    }
    sqlite3_reset(get_);
    sqlite3_clear_bindings(get_);
    return result;
  }

  // Stores or (for nullopt) removes one key.
  bool write(std::string_view key, const std::optional<std::string>& blob) {
    if (!db_ || key.size() > kMaxKey) return false;
    sqlite3_stmt* st = blob ? put_ : del_;
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (blob) sqlite3_bind_blob(st, 2, blob->data(), static_cast<int>(blob->size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) note(rc);
    return rc == SQLITE_DONE;
  }

  bool exec(const char* sql) {
    if (!db_) return false;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) note(rc);
    return rc == SQLITE_OK;
  }

  // Changes whenever another connection committed to the file.
  std::optional<int64_t> dataVersion() {
    if (!db_) return std::nullopt;
    std::optional<int64_t> v;
    const int rc = sqlite3_step(version_);
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(version_, 0);
    else note(rc);
    sqlite3_reset(version_);
    return v;
  }

  // After a statement found the file corrupt: moves it aside and starts a
  // fresh store. Returns true when the store was replaced.
  bool recoverIfCorrupt() {
    if (!corrupt_) return false;
    corrupt_ = false;
    close();
    open(path_);
    return true;
  }

 private:
  static constexpr int kCorrupt = -1;
  static constexpr size_t kMaxKey = size_t{1} << 20;
  static constexpr int kBusyTimeoutMs = 5000;

  static bool isCorruption(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  }

  void note(int rc) {
    if (isCorruption(rc) && !memory_) corrupt_ = true;
  }

  // SQLITE_OK, kCorrupt for a file that is not a sound database, or another
  // SQLite code for a file that cannot be used.
  int tryOpen(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) return isCorruption(rc) ? kCorrupt : rc;
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    rc = setUp(false);
    return isCorruption(rc) ? kCorrupt : rc;
  }

  void openMemory() {
    memory_ = true;
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        setUp(true) != SQLITE_OK) {
      close();  // reads then fail and writes are dropped; nothing crashes
    }
  }

  int setUp(bool memory) {
    int rc = SQLITE_OK;
    if (!memory) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      // Hot keys live in the store's own cache; SQLite's page cache can stay small.
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return rc;
      // A torn or damaged file is caught here rather than by some later read.
      sqlite3_stmt* check = nullptr;
      rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
      if (rc != SQLITE_OK) return rc;
      rc = sqlite3_step(check);
      bool ok = false;
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        ok = text && std::strcmp(text, "ok") == 0;
      }
      sqlite3_finalize(check);
      if (rc != SQLITE_ROW) return rc;
      if (!ok) return SQLITE_CORRUPT;
    }
    rc = sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const struct {
      sqlite3_stmt** stmt;
      const char* sql;
    } statements[] = {
        {&get_, "SELECT value FROM kv WHERE key = ?1"},
        {&put_, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)"},
        {&del_, "DELETE FROM kv WHERE key = ?1"},
        {&version_, "PRAGMA data_version"},
    };
    for (const auto& s : statements) {
      rc = sqlite3_prepare_v2(db_, s.sql, -1, s.stmt, nullptr);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }

  // Renames the damaged file (and its write-ahead log, which must not be
  // replayed onto the fresh file) to "<file>.corrupt-<unix time>".
  static bool moveAside(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string aside = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    for (int n = 1; fs::exists(aside, ec) && n < 100; ++n) {
      aside = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" +
              std::to_string(n);
    }
    fs::rename(path, aside, ec);
    if (ec) return false;
    std::error_code ignored;
    if (fs::exists(path + "-wal", ignored)) fs::rename(path + "-wal", aside + "-wal", ignored);
    fs::remove(path + "-shm", ignored);
    return true;
  }

  void close() {
    for (sqlite3_stmt** st : {&get_, &put_, &del_, &version_}) {
      sqlite3_finalize(*st);
      *st = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* del_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
  bool memory_ = false;
  bool corrupt_ = false;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::optional<Value> decodeOrAbsent(Db::Read r, const std::string& blob) {
  if (r != Db::Read::Found) return std::nullopt;
  return decodeStoredValue(blob);  // an undecodable value reads as absent
}

// Stores the change's result; an exception thrown by `change` leaves the
// value as it was.
std::optional<std::optional<Value>> applyChange(
    const std::function<std::optional<Value>(std::optional<Value>)>& change, const std::optional<Value>& current) {
  try {
    std::optional<Value> next = change(current);
    if (next && next->isNull()) next.reset();
    return next;
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// The app's standard store: bounded write-back cache over the file.

class CachedFileStore final : public KeyValueStore {
 public:
  explicit CachedFileStore(const std::string& path) {
    {
      MutexLock lock(dbMu_);
      db_.open(path);
    }
    try {
      flusher_ = std::thread([this] { flusherLoop(); });
    } catch (...) {
      MutexLock lock(mu_);
      writeThrough_ = true;  // no thread: commit every write at once
    }
  }

  ~CachedFileStore() override {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    flush();
  }

  std::optional<Value> object(std::string_view key) override {
    MutexLock lock(mu_);
    Entry* e = loadLocked(key);
    std::optional<Value> out = e ? e->value : std::nullopt;
    evictIfNeededLocked();
    return out;
  }

  void set(std::string_view key, Value value) override {
    std::optional<Value> v;
    if (!value.isNull()) v = std::move(value);
    store(key, std::move(v));
  }

  void remove(std::string_view key) override { store(key, std::nullopt); }

  void update(std::string_view key,
              const std::function<std::optional<Value>(std::optional<Value>)>& change) override {
    After after = After::Nothing;
    {
      MutexLock lock(mu_);
      Entry* e = loadLocked(key);
      if (!e) return;  // the current value cannot be read: change nothing
      auto next = applyChange(change, e->value);
      if (next && *next != e->value) {
        e->value = std::move(*next);
        after = markDirtyLocked(key, *e);
      }
      evictIfNeededLocked();
    }
    finishWrite(after);
  }

  void sync() override { flush(); }

 private:
  static constexpr size_t kCacheLimit = 2000;
  static constexpr size_t kMaxPending = 1000;
  static constexpr std::chrono::milliseconds kFlushDelay{4};
  static constexpr std::chrono::milliseconds kRetryDelay{1000};

  struct Entry {
    std::optional<Value> value;  // nullopt: known to be absent
    uint64_t version = 0;        // bumped by every write
    uint64_t committed = 0;      // version last committed to the file
    uint64_t lastUse = 0;
    bool queued = false;         // listed in dirty_
  };
  struct Pending {
    std::string key;
    std::optional<std::string> blob;
    uint64_t version;
  };

  void store(std::string_view key, std::optional<Value> v) {
    After after = After::Nothing;
    {
      MutexLock lock(mu_);
      auto it = cache_.find(key);
      if (it == cache_.end()) it = cache_.emplace(std::string(key), Entry{}).first;
      Entry& e = it->second;
      e.lastUse = ++tick_;
      e.value = std::move(v);
      after = markDirtyLocked(key, e);
      evictIfNeededLocked();
    }
    finishWrite(after);
  }

  // What a writer does once it released the cache lock.
  enum class After { Nothing, WakeFlusher, Commit };

  After markDirtyLocked(std::string_view key, Entry& e) REQUIRES(mu_) {
    ++e.version;
    const bool first = dirty_.empty();
    if (!e.queued) {
      e.queued = true;
      dirty_.emplace_back(key);
    }
    // Writers commit themselves when the flusher falls behind, which bounds
    // the uncommitted entries (and so the cache) under a write storm.
    if (writeThrough_ || dirty_.size() >= kMaxPending) return After::Commit;
    return first ? After::WakeFlusher : After::Nothing;
  }

  void finishWrite(After after) {
    if (after == After::Commit) flush();
    else if (after == After::WakeFlusher) cv_.notify_one();
  }

  // The cache entry for `key`, read from the file on a miss (absences are
  // cached too). nullptr when the file could not be read.
  Entry* loadLocked(std::string_view key) REQUIRES(mu_) {
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      std::string blob;
      Db::Read r;
      {
        MutexLock dbLock(dbMu_);
        r = db_.read(key, blob);
        if (r == Db::Read::Failed && db_.recoverIfCorrupt()) {
          rewriteAll_ = true;
          r = db_.read(key, blob);
        }
      }
      if (r == Db::Read::Failed) return nullptr;
      Entry e;
      e.value = decodeOrAbsent(r, blob);
      it = cache_.emplace(std::string(key), std::move(e)).first;
    }
    it->second.lastUse = ++tick_;
    return &it->second;
  }

  // Drops the least recently used clean entries once the cache is over its
  // bound. Entries not yet committed always stay.
  void evictIfNeededLocked() REQUIRES(mu_) {
    // A pass costs a walk over the cache, so the next one waits until a
    // quarter of the bound was added, even when this one could drop little.
    if (cache_.size() <= std::max(kCacheLimit, nextEviction_)) return;
    std::vector<std::pair<uint64_t, std::string_view>> clean;
    clean.reserve(cache_.size());
    for (const auto& [k, e] : cache_) {
      if (!e.queued && e.version == e.committed) clean.emplace_back(e.lastUse, k);
    }
    const size_t target = kCacheLimit * 3 / 4;
    const size_t excess = cache_.size() - target;
    const size_t drop = std::min(excess, clean.size());
    if (drop == 0) {
      nextEviction_ = cache_.size() + kCacheLimit / 4;
      return;
    }
    std::nth_element(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(drop - 1), clean.end());
    std::vector<std::string> victims;
    victims.reserve(drop);
    for (size_t i = 0; i < drop; ++i) victims.emplace_back(clean[i].second);
    for (const auto& k : victims) cache_.erase(k);
    nextEviction_ = cache_.size() + kCacheLimit / 4;
  }

  // Commits every write made so far in one transaction. Flushes run one at
  // a time so that commits reach the file in the order of the writes.
  // Returns false when the commit failed (the writes stay pending).
  bool flush() {
    MutexLock flushLock(flushMu_);
    std::vector<std::pair<std::string, std::optional<Value>>> taken;
    std::vector<uint64_t> versions;
    {
      MutexLock lock(mu_);
      if (rewriteAll_) {
        // The file was replaced by a fresh one: write back what is known.
        rewriteAll_ = false;
        for (auto& [k, e] : cache_) {
          if (e.value) markDirtyLocked(k, e);
        }
      }
      taken.reserve(dirty_.size());
      for (auto& k : dirty_) {
        auto it = cache_.find(k);
        if (it == cache_.end()) continue;
        it->second.queued = false;
        versions.push_back(it->second.version);
        taken.emplace_back(std::move(k), it->second.value);
      }
      dirty_.clear();
    }
    if (taken.empty()) return true;

    std::vector<Pending> pending;
    pending.reserve(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
      std::optional<std::string> blob;
      if (taken[i].second) blob = encodeStoredValue(*taken[i].second);
      pending.push_back(Pending{std::move(taken[i].first), std::move(blob), versions[i]});
    }

    bool ok = false;
    bool replaced = false;
    {
      MutexLock dbLock(dbMu_);
      ok = db_.exec("BEGIN");
      for (size_t i = 0; ok && i < pending.size(); ++i) ok = db_.write(pending[i].key, pending[i].blob);
      ok = ok && db_.exec("COMMIT");
      if (!ok) {
        db_.exec("ROLLBACK");
        replaced = db_.recoverIfCorrupt();
      }
    }

    MutexLock lock(mu_);
    if (replaced) rewriteAll_ = true;
    for (auto& p : pending) {
      auto it = cache_.find(p.key);
      if (it == cache_.end()) continue;
      Entry& e = it->second;
      if (ok) {
        e.committed = std::max(e.committed, p.version);
      } else if (!e.queued) {
        e.queued = true;
        dirty_.push_back(std::move(p.key));
      }
    }
    return ok;
  }

  void flusherLoop() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu_.native());
    while (!stop_) {
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || !dirty_.empty(); });
      if (stop_) break;
      // Let writes made close together share one commit.
      cv_.wait_for(lock, kFlushDelay, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_; });
      lock.unlock();
      const bool ok = flush();
      lock.lock();
      if (!ok) cv_.wait_for(lock, kRetryDelay, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_; });
    }
  }

  Mutex flushMu_;  // taken before mu_ and dbMu_
  Mutex mu_;       // taken before dbMu_
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> cache_ GUARDED_BY(mu_);
  std::vector<std::string> dirty_ GUARDED_BY(mu_);
  uint64_t tick_ GUARDED_BY(mu_) = 0;
  size_t nextEviction_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool writeThrough_ GUARDED_BY(mu_) = false;
  bool rewriteAll_ GUARDED_BY(mu_) = false;
  std::condition_variable cv_;  // with mu_: wakes the flusher

  Mutex dbMu_;
  Db db_ GUARDED_BY(dbMu_);

  std::thread flusher_;
};

// ---------------------------------------------------------------------------
// An app-group suite: write-through, shared with other processes.

class SharedFileStore final : public KeyValueStore {
 public:
  explicit SharedFileStore(const std::string& path) {
    MutexLock lock(mu_);
    db_.open(path);
    version_ = db_.dataVersion();
  }

  std::optional<Value> object(std::string_view key) override {
    MutexLock lock(mu_);
    refreshLocked();
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::string blob;
    const Db::Read r = db_.read(key, blob);
    if (r == Db::Read::Failed) {
      if (db_.recoverIfCorrupt()) cache_.clear();
      return std::nullopt;
    }
    std::optional<Value> v = decodeOrAbsent(r, blob);
    if (cache_.size() >= kCacheLimit) cache_.clear();  // all clean: nothing is lost
    cache_.emplace(std::string(key), v);
    return v;
  }

  void set(std::string_view key, Value value) override {
    std::optional<Value> v;
    if (!value.isNull()) v = std::move(value);
    MutexLock lock(mu_);
    writeLocked(key, std::move(v));
  }

  void remove(std::string_view key) override {
    MutexLock lock(mu_);
    writeLocked(key, std::nullopt);
  }

  void update(std::string_view key,
              const std::function<std::optional<Value>(std::optional<Value>)>& change) override {
    MutexLock lock(mu_);
    // The immediate transaction holds the file's write lock from the read to
    // the commit, so no other process can write in between.
    if (!db_.exec("BEGIN IMMEDIATE")) {
      recoverLocked();
      return;
    }
    std::string blob;
    const Db::Read r = db_.read(key, blob);
    if (r == Db::Read::Failed) {
      db_.exec("ROLLBACK");
      recoverLocked();
      return;
    }
    std::optional<Value> current = decodeOrAbsent(r, blob);
    auto next = applyChange(change, current);
    if (!next || *next == current) {
      db_.exec("COMMIT");
      return;
    }
    std::optional<std::string> encoded;
    if (*next) encoded = encodeStoredValue(**next);
    if (db_.write(key, encoded) && db_.exec("COMMIT")) {
      cacheLocked(key, std::move(*next));
    } else {
      db_.exec("ROLLBACK");
      cache_.erase(std::string(key));
      recoverLocked();
    }
  }

  void sync() override {}  // every write is committed when it returns

  // SQLite's data version of this connection: it moves when any other
  // connection (another process) commits, and checking it reads only the
  // shared-memory index of the write-ahead log.
  uint64_t externalChangeStamp() override {
    MutexLock lock(mu_);
    return static_cast<uint64_t>(db_.dataVersion().value_or(0));
  }

 private:
  static constexpr size_t kCacheLimit = 2000;

  // Drops the cache when another process committed since the last look.
  void refreshLocked() REQUIRES(mu_) {
    const auto v = db_.dataVersion();
    if (v != version_ || !v) cache_.clear();
    version_ = v;
  }

  void writeLocked(std::string_view key, std::optional<Value> v) REQUIRES(mu_) {
    std::optional<std::string> blob;
    if (v) blob = encodeStoredValue(*v);
    if (db_.write(key, blob)) {
      cacheLocked(key, std::move(v));
    } else {
      cache_.erase(std::string(key));
      recoverLocked();
    }
  }

  void cacheLocked(std::string_view key, std::optional<Value> v) REQUIRES(mu_) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      it->second = std::move(v);
      return;
    }
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_.emplace(std::string(key), std::move(v));
  }

  void recoverLocked() REQUIRES(mu_) {
    if (db_.recoverIfCorrupt()) {
      cache_.clear();
      version_ = db_.dataVersion();
    }
  }

  Mutex mu_;
  Db db_ GUARDED_BY(mu_);
  std::optional<int64_t> version_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::optional<Value>, StringHash, std::equal_to<>> cache_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------

std::string joinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return std::string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return (std::filesystem::path(dir) / file).string();
}

class FileKeyValueStoreProvider final : public KeyValueStoreProvider {
 public:
  FileKeyValueStoreProvider(std::string standardDir, std::string groupsDir)
      : standardDir_(std::move(standardDir)), groupsDir_(std::move(groupsDir)) {}

  KeyValueStore& standard() override {
    MutexLock lock(mu_);
    if (!standard_) standard_ = std::make_unique<CachedFileStore>(joinPath(standardDir_, "preferences.sqlite"));
    return *standard_;
  }

  KeyValueStore& suite(const std::string& name) override {
    MutexLock lock(mu_);
    auto it = suites_.find(name);
    if (it == suites_.end()) {
      auto store = std::make_unique<SharedFileStore>(joinPath(groupsDir_, suiteFileName(name)));
      it = suites_.emplace(name, std::move(store)).first;
    }
    return *it->second;
  }

 private:
  const std::string standardDir_;
  const std::string groupsDir_;
  Mutex mu_;
  std::unique_ptr<CachedFileStore> standard_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<SharedFileStore>> suites_ GUARDED_BY(mu_);
};

}  // namespace

std::string encodeStoredValue(const Value& value) {
  std::string out;
  out.push_back(static_cast<char>(kFormat));
  encodeInto(value, out);
  return out;
}

std::optional<Value> decodeStoredValue(std::string_view bytes) {
  if (bytes.empty() || static_cast<uint8_t>(bytes.front()) != kFormat) return std::nullopt;
  bytes.remove_prefix(1);
  Value v;
  if (!decodeFrom(bytes, 0, v) || !bytes.empty()) return std::nullopt;
  return v;
}

std::string suiteFileName(std::string_view groupName) {
  constexpr size_t kMaxName = 100;
  std::string safe;
  bool changed = groupName.empty() || groupName.size() > kMaxName;
  for (char c : groupName.substr(0, kMaxName)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    safe.push_back(keep ? c : '_');
    changed = changed || !keep;
  }
  if (!safe.empty() && safe.front() == '.') {
    safe.front() = '_';
    changed = true;
  }
  if (changed) {
    static const char* kHex = "0123456789abcdef";
    const Sha1Digest digest = sha1(groupName);
    safe.push_back('-');
    for (size_t i = 0; i < 8; ++i) {
      safe.push_back(kHex[digest[i] >> 4]);
      safe.push_back(kHex[digest[i] & 0xf]);
    }
  }
  return safe + ".sqlite";
}

std::unique_ptr<KeyValueStoreProvider> makeFileKeyValueStoreProvider(const std::string& standardDir,
                                                                     const std::string& groupsDir) {
  return std::make_unique<FileKeyValueStoreProvider>(standardDir, groupsDir);
}

}  // namespace nuvari::platform
