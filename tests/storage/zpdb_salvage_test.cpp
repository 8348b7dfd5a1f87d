// A damaged event database found at open: the rows SQLite can still read
// from every table go into the fresh file, the damaged file (and its WAL) is
// kept aside untouched, and no kind of damage crashes, hangs or loses the
// readable rest.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "admon/admon_event.h"
#include "admon/batch_manager.h"
#include "identity/device_facts.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/db_salvage.h"
#include "storage/event_db_sandbox.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "support/damaged_db.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::LeafPage;

// Drives the event database through damage done to its closed file and checks what the next open
// brings back. populate() fills the tables, closes the library's connection and records the page
// layout; a DamageCase then corrupts the file and works out from that layout how many event rows
// should remain; opening the library again has to bring back exactly those. The last two tests
// call salvage::salvageFile directly, to look at its step budget and at a swap of files that
// stopped halfway. The layout must be read before the damage, and the damaged bytes before the
// reopening that moves the file.
constexpr int kEvents = 120;
constexpr int kWalEvents = 7;

// The 260-byte pad makes the arguments 276 to 278 bytes long, so 120 rows carry over 33,000 bytes
// and the events table has to spread over several pages. Because n is in the text, a salvaged row
// can be checked against the number in its name.
std::string argumentsOf(int n) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(260, 'p') + "\"}";
}

// Reads the first column as text, with NULL turned into an empty string. A statement that fails to
// prepare gives an empty list, the same as a query with no rows.
std::vector<std::string> scalarColumn(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(s);
  return out;
}

// What a test's damage costs, from the pages of the healthy file.
struct Layout {
  std::string path;
  std::vector<LeafPage> eventLeaves;
  int64_t eventsRoot = 0;
  int64_t pageSize = 0;
  int64_t pages = 0;
};

struct DamageCase {
  const char* name;
  // Damages the closed file; returns how many of its event rows stay readable.
  std::function<int64_t(const Layout&)> damage;
  bool otherTablesSurvive;  // sessions, ad revenue, folded ids, device keys
  bool walRows;             // rows written after the last checkpoint stay in the WAL
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ZpdbSalvageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing::EventDbSandbox>("com.example.salvage", 1'700'000'000);
  }
  void TearDown() override { sandbox_.reset(); }
  static std::string supportDir() { return platform::current().app.applicationSupportDir; }
  // Matches the fragment anywhere in the name, so ".corrupt-" finds the moved file and its -wal
  // and -shm companions alike. The result is sorted because directory order is unspecified and
  // callers compare it with a fixed list.
  static std::vector<std::string> filesWith(const std::string& fragment) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(supportDir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find(fragment) != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A file with rows in every table the library keeps there, closed (and
  // checkpointed) as at the end of a process.
  Layout populate() {
    ZPDB& db = ZPDB::initWithKey("key", "secret");
    EXPECT_TRUE(db.sessionReady() && db.eventReady() && db.admonEventReady() && db.deviceReady());
    EXPECT_TRUE(db.setDeviceKeys({{"ZPID", "U-1", true}, {"ndid", "N-1", false}}));
    for (int i = 0; i < 3; ++i) {
      ZPSession session("key", "secret");
      session.setSessionId("S" + std::to_string(i));
      session.setTimestamp(1'699'999'000 + i);
      EXPECT_TRUE(session.writeToDatabase(db));
    }
    NXBatchManagerPersistantStorage storage(&db);
    NXAdmonEvent admon(
        "key", "secret",
        Map{{"sessionId", "S0"}, {"name", "__ADMON_USER_LEVEL_REVENUE__"}, {"arguments", "{\"r\":1.5}"}});
    admon.setBatchingKey(std::string("platform|USD|1"));
    storage.addEventToDB(admon, "report-1");
    EXPECT_TRUE(db.runInTransaction([&] {
      for (int i = 0; i < kEvents; ++i) writeEvent(db, i);
    }));
    // The connection has to close before the layout is read: the helpers below look at the file on
    // disk, and rows still in a WAL would be absent from its pages.
    ZPDB::resetForTesting();
    Layout layout;
    layout.path = db.filePath(NUVARI_DATABASE_PREFIX);
    layout.eventLeaves = testing::leafPagesOf(layout.path, "events");
    layout.eventsRoot = testing::rootPageOf(layout.path, "events");
    layout.pageSize = testing::pageSizeOf(layout.path);
    layout.pages = static_cast<int64_t>(fs::file_size(layout.path)) / layout.pageSize;
    return layout;
  }

  static void writeEvent(ZPDB& db, int n) {
    ZPEvent event("key", "secret",
                  Map{{"sessionId", "S2"}, {"name", "e" + std::to_string(n)}, {"arguments", argumentsOf(n)}});
    event.setTimestamp(1'699'999'100 + n);
    EXPECT_TRUE(event.writeToDatabase(db));
  }

  // Rows written by another connection that stay in the WAL: that
  // connection neither checkpoints while writing nor when it closes.
  static void appendInWal(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    for (int i = kEvents; i < kEvents + kWalEvents; ++i) {
      // The arguments hold no single quote, so they can stand inside the SQL literal. These rows
      // share one unix_t, which is why the salvage test compares timestamps only for n below
      // kEvents.
      const std::string sql = "INSERT INTO events(sid, name, args, delta_t, unix_t) VALUES('S2', 'e" +
                              std::to_string(i) + "', '" + argumentsOf(i) + "', 0, 1699999100)";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Closing the last connection would otherwise checkpoint the WAL into the main file and delete
    // it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(fs::exists(path + "-wal"));
  }

  std::unique_ptr<testing::EventDbSandbox> sandbox_;
};

TEST_P(ZpdbSalvageTest, ReadableRowsOfEveryTableGoIntoTheFreshFileAndTheDamagedOneIsKept) {
  const DamageCase& c = GetParam();
  Layout layout = populate();
  // The cases index leaves 1 and 3 and the middle one, and rely on other leaves around them
  // staying whole.
  ASSERT_GE(layout.eventLeaves.size(), 5u) << "the events must span several pages";
  // Comes before the damage, because the appending connection needs a readable schema and events
  // tree to insert into.
  if (c.walRows) appendInWal(layout.path);
  const int64_t expectedEvents = c.damage(layout) + (c.walRows ? kWalEvents : 0);
  const std::string damagedBytes = testing::fileBytes(layout.path);
  const std::string damagedWal = c.walRows ? testing::fileBytes(layout.path + "-wal") : std::string();

  ZPDB& db = ZPDB::initWithKey("key", "secret");
  ASSERT_TRUE(db.open());

  // Every salvaged event is the row that was written, under its serial.
  auto events = db.events();
  EXPECT_EQ(static_cast<int64_t>(events.size()), expectedEvents);
  std::set<int64_t> serials;
  for (const auto& e : events) {
    const int n = std::stoi(e->name().substr(1));
    EXPECT_EQ(e->arguments(), argumentsOf(n));
    EXPECT_EQ(e->sessionId(), std::optional<std::string>("S2"));
    EXPECT_TRUE(serials.insert(e->rowId()).second);
    if (n < kEvents) {
      EXPECT_EQ(e->timestamp(), 1'699'999'100 + n);
    }
  }
  // GarbageHeader expects no events, and front() and back() on an empty vector are undefined.
  if (expectedEvents > 0 && !events.empty()) {
    EXPECT_EQ(events.front()->name(), "e0") << "rows before the damage are kept";
    if (c.walRows) {
      EXPECT_EQ(events.back()->name(), "e" + std::to_string(kEvents + kWalEvents - 1));
    }
  }

  // Serves as a factor of 0 or 1 for the counts written by populate(): 3 sessions, 1 ad revenue
  // row and 2 device keys, or none.
  const size_t others = c.otherTablesSurvive ? 1 : 0;
  auto sessions = db.sessions();
  ASSERT_EQ(sessions.size(), 3 * others);
  if (others) {
    EXPECT_EQ(sessions[2]->sessionId(), std::optional<std::string>("S2"));
  }
  auto admon = db.admonEvents();
  ASSERT_EQ(admon.size(), others);
  if (others) {
    EXPECT_EQ(admon[0]->batchingKey(), "platform|USD|1");
    EXPECT_EQ(admon[0]->arguments(), "{\"r\":1.5}");
  }
  auto keys = db.loadSQLiteDeviceKeys();
  ASSERT_EQ(keys.size(), 2 * others);
  EXPECT_EQ(scalarColumn(db.get_connection(), "SELECT id FROM admon_folded"),
            others ? std::vector<std::string>{"report-1"} : std::vector<std::string>{});

  // The fresh file is sound and keeps the stored schema (the journal column too).
  EXPECT_EQ(scalarColumn(db.get_connection(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(ZPDB::check_field_exists(db.get_connection(), "events", "journal_seq"));

  // The damaged file and its WAL are aside byte for byte; no work file is left.
  const std::string aside = fs::path(layout.path).filename().string() + ".corrupt-1700000000";
  std::vector<std::string> expectedAside{aside};
  if (c.walRows) expectedAside.push_back(aside + "-wal");
  std::vector<std::string> kept = filesWith(".corrupt-");
  // A -shm file is only SQLite's index into the WAL and can be rebuilt from it, so its presence or
  // absence is not compared.
  kept.erase(
      std::remove_if(kept.begin(), kept.end(), [](const std::string& n) { return n.ends_with("-shm"); }),
      kept.end());
  EXPECT_EQ(kept, expectedAside);
  EXPECT_TRUE(testing::fileBytes(supportDir() + "/" + aside) == damagedBytes);
  if (c.walRows) {
    EXPECT_TRUE(testing::fileBytes(supportDir() + "/" + aside + "-wal") == damagedWal);
  }
  EXPECT_TRUE(filesWith(".salvaged").empty());

  // The next launch takes the fresh file as it is.
  ZPDB::resetForTesting();
  ZPDB& next = ZPDB::initWithKey("key", "secret");
  EXPECT_EQ(static_cast<int64_t>(next.events().size()), expectedEvents);
  EXPECT_EQ(next.sessions().size(), 3 * others);
  std::vector<std::string> keptLater = filesWith(".corrupt-");
  keptLater.erase(std::remove_if(keptLater.begin(), keptLater.end(),
                                 [](const std::string& n) { return n.ends_with("-shm"); }),
                  keptLater.end());
  EXPECT_EQ(keptLater, expectedAside) << "a sound file was set aside";
}

int64_t rowsOf(const std::vector<LeafPage>& leaves) {
  int64_t n = 0;
  for (const auto& leaf : leaves) n += leaf.rows;
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ZpdbSalvageTest,
    ::testing::Values(DamageCase{"PageInsideTheTableOverwritten",
                                 [](const Layout& l) {
                                   // With nine leaves this is index 4. Leaves on both sides stay
                                   // intact, so salvage has to get past the hole rather than stop
                                   // at it.
                                   const LeafPage middle = l.eventLeaves[l.eventLeaves.size() / 2];
                                   testing::overwritePage(l.path, middle.page);
                                   return rowsOf(l.eventLeaves) - middle.rows;
                                 },
                                 true, false},
                      DamageCase{"TwoPagesOverwrittenWithRowsInTheWal",
                                 [](const Layout& l) {
                                   // Leaf 2 lies between the two and has to survive. A page that
                                   // is also in the WAL is read from there, so overwriting the
                                   // main file costs rows only where the WAL has no copy of the
                                   // page.
                                   const LeafPage first = l.eventLeaves[1], second = l.eventLeaves[3];
                                   testing::overwritePage(l.path, first.page);
                                   testing::overwritePage(l.path, second.page);
                                   return rowsOf(l.eventLeaves) - first.rows - second.rows;
                                 },
                                 true, true},
                      DamageCase{"FileCutShort",
                                 [](const Layout& l) {
                                   // Multiplying first keeps the fraction: 10 pages give 20 / 3 =
                                   // 6, whereas 2 / 3 taken first would be 0.
                                   const int64_t keptPages = l.pages * 2 / 3;
                                   fs::resize_file(l.path, static_cast<uintmax_t>(keptPages * l.pageSize));
                                   int64_t readable = 0;
                                   // SQLite numbers pages from 1, so page keptPages is the last
                                   // one still in the file and counts as readable.
                                   for (const auto& leaf : l.eventLeaves)
                                     readable += leaf.page <= keptPages ? leaf.rows : 0;
                                   return readable;
                                 },
                                 true, false},
                      DamageCase{"TreeLoopsBackOnItself",
                                 [](const Layout& l) {
                                   // The root's right-most child becomes the root again.
                                   testing::pointRightChildAt(l.path, l.eventsRoot, l.eventsRoot);
                                   // The last leaf was reachable only through the pointer just
                                   // replaced, so its rows are lost. Following the new pointer
                                   // leads from the root to the root, which would never end for a
                                   // walk that does not notice pages it has visited.
                                   return rowsOf(l.eventLeaves) - l.eventLeaves.back().rows;
                                 },
                                 true, false},
                      DamageCase{"GarbageHeader",
                                 [](const Layout& l) {
                                   // The first 100 bytes of an SQLite file are its header. With
                                   // them gone the case expects no rows back, from the other
                                   // tables either, but still a working fresh file.
                                   testing::writeBytesAt(l.path, 0, testing::garbage(100));
                                   return int64_t{0};
                                 },
                                 false, false}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// A suite of its own for plain TEST_F cases: they reuse populate() and the helpers but have no
// parameter, so GetParam() must not be called in them.
class ZpdbSalvageLimitTest : public ZpdbSalvageTest {};

TEST_F(ZpdbSalvageLimitTest, SalvageStopsAtItsBudgetKeepingWhatItCopied) {
  Layout layout = populate();
  const LeafPage middle = layout.eventLeaves[layout.eventLeaves.size() / 2];
  testing::overwritePage(layout.path, middle.page);
  const std::string before = testing::fileBytes(layout.path);
  const std::string target = supportDir() + "/limited.sqlite";

  salvage::Budget tight;
  tight.maxSteps = 40;
  const salvage::Outcome cut = salvage::salvageFile(layout.path, target, tight);
  EXPECT_TRUE(cut.exhausted);
  EXPECT_TRUE(cut.built);
  EXPECT_GT(cut.rows, 0);
  EXPECT_LT(cut.rows, 40);

  // Same target as the run before: the file left there must not get in the way, and the counts are
  // for this run alone.
  const salvage::Outcome full = salvage::salvageFile(layout.path, target);
  EXPECT_FALSE(full.exhausted);
  EXPECT_TRUE(full.built);
  EXPECT_EQ(full.tables, 5);  // sessions, events, ad revenue, folded report ids, device keys
  EXPECT_EQ(full.damagedRuns, 1);
  // The seven fixed rows are 3 sessions, 1 ad revenue row, 1 folded id and 2 device keys.
  EXPECT_EQ(full.rows, 3 + 1 + 1 + 2 + rowsOf(layout.eventLeaves) - middle.rows);
  // Salvage reads a copy: the damaged file is as it was.
  EXPECT_TRUE(testing::fileBytes(layout.path) == before);
  EXPECT_TRUE(filesWith("-source").empty());
}

TEST_F(ZpdbSalvageLimitTest, ASalvageCutShortAfterTheDamagedFileWasMovedIsCompletedAtTheNextOpen) {
  // The process ended after the salvaged file was built and the damaged
  // one (with its WAL) moved aside, before the salvaged one took its place.
  Layout layout = populate();
  // These rows are in the WAL when salvageFile() reads the database. The WAL is overwritten with
  // garbage afterwards, so the 7 can reach the reopened database only by way of the .salvaged
  // file.
  appendInWal(layout.path);
  const LeafPage middle = layout.eventLeaves[layout.eventLeaves.size() / 2];
  testing::overwritePage(layout.path, middle.page);
  ASSERT_TRUE(salvage::salvageFile(layout.path, layout.path + ".salvaged").built);
  // After this there is no main file under the database's own name, only a WAL turned to garbage,
  // which the salvaged file must not pick up when it is put in place.
  fs::rename(layout.path, layout.path + ".corrupt-1");
  { std::ofstream(layout.path + "-wal", std::ios::binary) << testing::garbage(8192); }

  ZPDB& db = ZPDB::initWithKey("key", "secret");
  ASSERT_TRUE(db.open());
  EXPECT_EQ(static_cast<int64_t>(db.events().size()), rowsOf(layout.eventLeaves) - middle.rows + kWalEvents);
  EXPECT_EQ(db.sessions().size(), 3u);
  EXPECT_TRUE(filesWith(".salvaged").empty());
  // Still the one file moved by hand: a second entry would mean that the completed file was itself
  // taken for damaged.
  EXPECT_EQ(filesWith(".corrupt-"),
            std::vector<std::string>{fs::path(layout.path).filename().string() + ".corrupt-1"});
}

}  // namespace
}  // namespace nuvari
