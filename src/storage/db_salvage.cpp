#include "storage/db_salvage.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nuvari::salvage {
namespace {

using Clock = std::chrono::steady_clock;

// Interrupts a statement of the connection once the deadline passed, so
// that a single step cannot run away on a damaged file.
int pastDeadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string quotedName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* p = sqlite3_column_text(statement, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool startsWithWords(std::string_view text, std::string_view words) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (text.size() - i < words.size()) return false;
  for (size_t k = 0; k < words.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(text[i + k])) != words[k]) return false;
  }
  return true;
}

// Runs one stored CREATE statement on `db`; a text holding anything after
// the statement (damage can make the schema say anything) is refused.
bool runSingleStatement(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail) != SQLITE_OK ||
      !statement) {
    sqlite3_finalize(statement);
    return false;
  }
  for (; tail && *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      sqlite3_finalize(statement);
      return false;
    }
  }
  const int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

void removeWithCompanions(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

bool copyIfPresent(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(from, ec)) return true;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) && !ec;
}

struct StoredObject {
  std::string name;
  std::string sql;
};

// The copy of one damaged file, read table by table.
class Salvager {
 public:
  Salvager(sqlite3* source, const Budget& budget)
      : source_(source), budget_(budget), deadline_(Clock::now() + budget.maxTime) {
    sqlite3_progress_handler(source_, 1000, pastDeadline, &deadline_);
  }
  ~Salvager() { sqlite3_progress_handler(source_, 0, nullptr, nullptr); }
  Salvager(const Salvager&) = delete;
  Salvager& operator=(const Salvager&) = delete;

  void setTarget(sqlite3* target) { target_ = target; }

  // The tables and indexes the damaged schema names, as far as it can be
  // read. Internal tables of SQLite are left to SQLite.
  void readSchema(std::vector<StoredObject>& tables, std::vector<StoredObject>& indexes) {
    Statement schema(
        source_,
        "SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT "
        "NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!schema.ok()) return;
    while (spend() && sqlite3_step(schema.get()) == SQLITE_ROW) {
      StoredObject object{columnText(schema.get(), 1), columnText(schema.get(), 2)};
      if (object.name.empty()) continue;
      const std::string type = columnText(schema.get(), 0);
      if (type == "table" && startsWithWords(object.sql, "CREATE TABLE")) tables.push_back(std::move(object));
      if (type == "index" && (startsWithWords(object.sql, "CREATE INDEX") ||
                              startsWithWords(object.sql, "CREATE UNIQUE INDEX"))) {
        indexes.push_back(std::move(object));
      }
    }
  }

  // Copies the readable rows of `table` (already created in the target).
  // False when the target could not be written.
  bool copyTable(const std::string& table) {
    std::vector<std::string> columns;
    {
      Statement info(target_, "SELECT name FROM pragma_table_info(?1)");
      if (!info.ok()) return false;
      sqlite3_bind_text(info.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(info.get()) == SQLITE_ROW) columns.push_back(columnText(info.get(), 0));
    }
    if (columns.empty()) return true;
    std::string names, slots;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + quotedName(columns[i]);
      slots += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    Statement select(source_, "SELECT rowid, " + names + " FROM " + quotedName(table) +
                                  " WHERE rowid >= ?1 ORDER BY rowid");
    Statement insert(target_, "INSERT INTO " + quotedName(table) + "(" + names + ") VALUES(" + slots + ")");
    if (!insert.ok()) return false;
    if (!select.ok()) return true;  // nothing of it can be read (or it has no row ids)
    select_ = select.get();

    const int count = static_cast<int>(columns.size());
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t from = std::numeric_limits<int64_t>::min();  // the next row id to read from
    while (!outcome_.exhausted) {
      sqlite3_reset(select_);
      sqlite3_bind_int64(select_, 1, from);
      int rc;
      bool last = false;
      while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        if (!spend()) break;
        const int64_t rowId = sqlite3_column_int64(select_, 0);
        // Row ids rise along a sound b-tree: a step back is damage.
        if (rowId < from) {
          rc = SQLITE_CORRUPT;
          break;
        }
        for (int i = 0; i < count; ++i) {
          sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(select_, i + 1));
        }
        const int written = sqlite3_step(insert.get());
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
        if (written == SQLITE_DONE) {
          ++outcome_.rows;
        } else if ((written & 0xff) != SQLITE_CONSTRAINT) {
          select_ = nullptr;
          return false;  // the new file cannot take rows (full disk, I/O error)
        }
        // A row that breaks its table's constraints is damage: skipped.
        last = rowId == kMax;
        if (last) break;
        from = rowId + 1;
      }
      if (rc == SQLITE_DONE || last || outcome_.exhausted) break;
      if (rc == SQLITE_INTERRUPT) {
        outcome_.exhausted = true;
        break;
      }
      ++outcome_.damagedRuns;
      const std::optional<int64_t> resume = nextReadable(from);
      if (!resume) break;
      from = *resume;
    }
    sqlite3_reset(select_);
    select_ = nullptr;
    return true;
  }

  Outcome& outcome() { return outcome_; }

 private:
  // Counts one step against the budget; false once it is used up.
  bool spend() {
    if (++steps_ > budget_.maxSteps || ((steps_ & 0xff) == 0 && Clock::now() > deadline_))
      outcome_.exhausted = true;
    return !outcome_.exhausted;
  }

  // Whether reading the rows from `rowId` on gets past its first step.
  bool readableFrom(int64_t rowId) {
    if (!spend()) return false;
    sqlite3_reset(select_);
    sqlite3_bind_int64(select_, 1, rowId);
    const int rc = sqlite3_step(select_);
    sqlite3_reset(select_);
    if (rc == SQLITE_INTERRUPT) outcome_.exhausted = true;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  // Reading from `failed` on fails: finds the smallest row id from which
  // reading works again, by doubling steps and then halving back, so that
  // only the rows of the unreadable stretch are lost. Empty when none is
  // found within the row id range or the budget.
  std::optional<int64_t> nextReadable(int64_t failed) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const auto ufailed = static_cast<uint64_t>(failed);
    int64_t bad = failed;
    int64_t good = 0;
    uint64_t gap = 1;
    for (;;) {
      const uint64_t room = static_cast<uint64_t>(kMax) - ufailed;
      const int64_t probe = gap >= room ? kMax : static_cast<int64_t>(ufailed + gap);
      if (readableFrom(probe)) {
        good = probe;
        break;
      }
      if (outcome_.exhausted || probe == kMax) return std::nullopt;
      bad = probe;
      gap =
          gap > (std::numeric_limits<uint64_t>::max() >> 1) ? std::numeric_limits<uint64_t>::max() : gap * 2;
    }
    while (static_cast<uint64_t>(good) - static_cast<uint64_t>(bad) > 1) {
      const auto ubad = static_cast<uint64_t>(bad);
      const auto mid = static_cast<int64_t>(ubad + (static_cast<uint64_t>(good) - ubad) / 2);
      if (readableFrom(mid)) {
        good = mid;
      } else {
        if (outcome_.exhausted) return std::nullopt;
        bad = mid;
      }
    }
    return good;
  }

  sqlite3* const source_;
  sqlite3* target_ = nullptr;
  const Budget budget_;
  Clock::time_point deadline_;
  sqlite3_stmt* select_ = nullptr;
  int64_t steps_ = 0;
  Outcome outcome_;
};

}  // namespace

Outcome salvageFile(const std::string& damaged, const std::string& target, const Budget& budget) {
  Outcome outcome;
  const std::string copy = target + "-source";
  removeWithCompanions(copy);
  removeWithCompanions(target);
  // A copy of the file and of its WAL, so that SQLite may recover the WAL
  // into it without touching the damaged original.
  if (!copyIfPresent(damaged, copy) || !copyIfPresent(damaged + "-wal", copy + "-wal")) {
    removeWithCompanions(copy);
    return outcome;
  }
  sqlite3* source = nullptr;
  sqlite3* fresh = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // A stricter check of each page read; and a schema SQLite may read
    // although the file is shorter than its header says (or one of its
    // entries cannot be parsed), as a file cut short would otherwise give
    // nothing at all.
    sqlite3_exec(source, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
    sqlite3_exec(source, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
    Salvager salvager(source, budget);
    std::vector<StoredObject> tables, indexes;
    salvager.readSchema(tables, indexes);
    if (!tables.empty() &&
        sqlite3_open_v2(target.c_str(), &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(fresh, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
      salvager.setTarget(fresh);
      bool writable = true;
      for (const StoredObject& table : tables) {
        if (!runSingleStatement(fresh, table.sql)) continue;
        ++salvager.outcome().tables;
        if (!salvager.copyTable(table.name)) {
          writable = false;
          break;
        }
      }
      // Indexes come last, built over the rows that were saved; one that
      // the saved rows do not satisfy is left out.
      for (const StoredObject& index : indexes) {
        if (writable) runSingleStatement(fresh, index.sql);
      }
      outcome = salvager.outcome();
      outcome.built = writable && outcome.tables > 0 &&
                      sqlite3_exec(fresh, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!outcome.built) sqlite3_exec(fresh, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close(source);
  if (fresh && sqlite3_close(fresh) != SQLITE_OK) {
    sqlite3_close_v2(fresh);
    outcome.built = false;
  }
  removeWithCompanions(copy);
  if (!outcome.built) removeWithCompanions(target);
  return outcome;
}

bool pagesLookSound(sqlite3* db, std::chrono::milliseconds maxTime) {
  Clock::time_point deadline = Clock::now() + maxTime;
  sqlite3_progress_handler(db, 1000, pastDeadline, &deadline);
  bool sound = true;
  sqlite3_stmt* statement = nullptr;
  // One finding is enough to know the file is damaged.
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      sound = columnText(statement, 0) == "ok";
    } else {
      const int primary = rc & 0xff;
      sound = primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB;
    }
  }
  sqlite3_finalize(statement);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  return sound;
}

}  // namespace nuvari::salvage
