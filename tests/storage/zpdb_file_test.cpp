// The event database file: its name, the open that fails, the file SQLite
// cannot read, WAL journaling, grouped commits, concurrent inserts and
// transactions that keep other threads' statements out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "identity/device_facts.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/event_db_sandbox.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// Runs every test in a fresh sandbox with a fixed bundle id and start time. The time shows up
// again in the names of files set aside, which is why those can be compared exactly.
class ZpdbFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing::EventDbSandbox>("com.example.dbtest", 1'700'000'000);
  }
  void TearDown() override { sandbox_.reset(); }
  // Builds an event that is not stored yet; writeToDatabase() gives it its row. The secret here is
  // fixed and need not match that of the database it is written to.
  static std::shared_ptr<ZPEvent> makeEvent(const std::string& name) {
    return std::make_shared<ZPEvent>("key", "secret",
                                     Map{{"sessionId", "S1"}, {"name", name}, {"arguments", "{\"x\":1}"}});
  }
  static std::string supportDir() { return platform::current().app.applicationSupportDir; }
  // Returns bare names, not paths, and matches the fragment anywhere in them. Directory order is
  // unspecified, so callers that index the result sort it first. A missing directory gives an
  // empty list.
  static std::vector<std::string> filesWith(const std::string& fragment) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(supportDir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find(fragment) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<testing::EventDbSandbox> sandbox_;
};

TEST_F(ZpdbFileTest, FileIsNamedBySecretAndBundleAndSecretsDoNotShareRows) {
  ZPDB& db = ZPDB::initWithKey("key", "secretA");
  // The path is known before anything has been written; the file itself is checked for only after
  // the first insert.
  const std::string firstPath = db.filePath(NUVARI_DATABASE_PREFIX);
  EXPECT_EQ(firstPath,
            supportDir() + "/Nuvari_" + ZpUtils::getSHA1HexFromString("secretA" + ZpUtils::applicationBundleId()) +
                ".sqlite");
  ASSERT_TRUE(makeEvent("a1")->writeToDatabase(db));
  EXPECT_TRUE(fs::exists(db.filePath(NUVARI_DATABASE_PREFIX)));

  // Drops the current instance so that the next initWithKey() starts anew, as a new launch would.
  ZPDB::resetForTesting();
  ZPDB& other = ZPDB::initWithKey("key", "secretB");
  EXPECT_NE(other.filePath(NUVARI_DATABASE_PREFIX), firstPath);
  EXPECT_TRUE(other.events().empty());
  ASSERT_TRUE(makeEvent("b1")->writeToDatabase(other));

  ZPDB::resetForTesting();
  ZPDB& again = ZPDB::initWithKey("key", "secretA");
  auto events = again.events();
  // Only the first secret's row comes back, which shows that "b1" went to another file and that
  // "a1" outlived both resets.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "a1");
  EXPECT_EQ(events[0]->key(), "key");
  // The event was built with "secret", so this value comes from the database it was loaded from
  // and not from the object that was written.
  EXPECT_EQ(events[0]->secret(), "secretA");
  // No file with the other prefix is ever made.
  EXPECT_TRUE(filesWith(ZEPPARA_DATABASE_PREFIX).empty());
}

TEST_F(ZpdbFileTest, UnopenableLocationRunsWithoutDurabilityAndNeverRetries) {
  // A plain file where the directory should be: it cannot be created.
  const std::string dir = supportDir();
  fs::remove_all(dir);
  // Only the parent is recreated, which leaves the directory's own name free for the blocking
  // file.
  fs::create_directories(fs::path(dir).parent_path());
  { std::ofstream(dir) << "blocker"; }
  ASSERT_TRUE(fs::is_regular_file(dir));

  ZPDB& db = ZPDB::initWithKey("key", "secret");
  EXPECT_FALSE(db.open());
  EXPECT_EQ(db.get_connection(), nullptr);
  auto event = makeEvent("lost");
  // From here on each call has to fail quietly: writes return false, lists are empty and counts
  // are 0, with no exception and no report of corruption.
  EXPECT_FALSE(event->writeToDatabase(db));
  EXPECT_FALSE(event->deleteFromDatabase(db));
  ZPSession session("key", "secret");
  EXPECT_FALSE(session.writeToDatabase(db));
  EXPECT_FALSE(db.sessionReady());
  EXPECT_FALSE(db.eventReady());
  EXPECT_FALSE(db.deviceReady());
  EXPECT_TRUE(db.events().empty());
  EXPECT_TRUE(db.sessions().empty());
  EXPECT_TRUE(db.loadSQLiteDeviceKeys().empty());
  EXPECT_FALSE(db.setDeviceKeys({{"ZPID", "X", true}}));
  EXPECT_FALSE(db.isCorrupted());
  EXPECT_EQ(db.countEvents(), 0);
  bool ran = false;
  // The body runs even though no transaction can be opened. The false result says only that
  // nothing was committed, so callers must not take it to mean that their code was skipped.
  EXPECT_FALSE(db.runInTransaction([&] { ran = true; }));
  EXPECT_TRUE(ran);

  // Once the location is usable again, this process still does not reopen.
  fs::remove(dir);
  fs::create_directories(dir);
  // The first failure is remembered, so a usable directory makes no difference until the instance
  // is reset.
  EXPECT_FALSE(db.open());
  EXPECT_FALSE(makeEvent("still lost")->writeToDatabase(db));
}

struct UnreadableCase {
  const char* label;
  std::string bytes;
};

// GoogleTest finds this by its name and signature and prints the short label in place of thousands
// of raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.label; }

class ZpdbUnreadableFileTest : public ZpdbFileTest,
                               public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(ZpdbUnreadableFileTest, FileSQLiteCannotReadIsSetAsideAndAFreshOneWorks) {
  // Creating the instance must not open the file yet, because the unreadable one is put in place
  // only after its path has been asked for.
  ZPDB& db = ZPDB::initWithKey("key", "secret");
  const std::string path = db.filePath(NUVARI_DATABASE_PREFIX);
  fs::create_directories(supportDir());
  {
    // The block closes the stream, so all bytes are on disk before open() looks at them.
    std::ofstream out(path, std::ios::binary);
    out << GetParam().bytes;
  }
  { std::ofstream(path + "-wal", std::ios::binary) << "stale wal"; }

  ASSERT_TRUE(db.open()) << GetParam().label;
  ASSERT_TRUE(makeEvent("after")->writeToDatabase(db));
  auto events = db.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "after");

  // The bad file and its WAL are kept, byte for byte, beside the fresh one.
  std::vector<std::string> aside = filesWith(".corrupt-");
  // A name sorts before the same name with a suffix, so the database comes first and its "-wal"
  // second.
  std::sort(aside.begin(), aside.end());
  for (const auto& name : aside) SCOPED_TRACE(name);
  ASSERT_EQ(aside.size(), 2u) << ::testing::PrintToString(aside);
  // The suffix is the sandbox's start time, 1'700'000'000, and not the real clock.
  EXPECT_EQ(aside[0], fs::path(path).filename().string() + ".corrupt-1700000000");
  EXPECT_EQ(aside[1], aside[0] + "-wal");
  std::ifstream keptWal(supportDir() + "/" + aside[1], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keptWal)), std::istreambuf_iterator<char>()),
            "stale wal");
  std::ifstream kept(supportDir() + "/" + aside[0], std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, GetParam().bytes);

  // The next launch opens the fresh file as it is.
  ZPDB::resetForTesting();
  ZPDB& next = ZPDB::initWithKey("key", "secret");
  // The second open must find the row and set nothing more aside, so the replacement counts as a
  // sound database.
  EXPECT_EQ(next.events().size(), 1u);
  EXPECT_EQ(filesWith(".corrupt-").size(), aside.size());
}

// Passes a check of the opening text but not of the fields behind it. 16 bytes of text and 84 of
// 0xff fill the 100-byte SQLite header exactly, and 4000 more bytes stand in for page content.
std::string sqliteHeaderWithGarbage() {
  std::string bytes("SQLite format 3", 16);  // includes the terminating NUL
  bytes += std::string(84, '\xff');           // page size, counts: all invalid
  bytes += std::string(4000, 'x');
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Files, ZpdbUnreadableFileTest,
                         ::testing::Values(UnreadableCase{"text", std::string(5000, 'n') + "not a database"},
                                           UnreadableCase{"damaged header", sqliteHeaderWithGarbage()}),
                         [](const ::testing::TestParamInfo<UnreadableCase>& param) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so a label with a space can't be used. Every index above 0
                           // gets the same name, and names must be unique, so a third case needs a
                           // name of its own here.
                           return param.index == 0 ? std::string("Text") : std::string("DamagedHeader");
                         });

TEST_F(ZpdbFileTest, ReadableFileIsNotSetAsideAndUsesWal) {
  ZPDB& db = ZPDB::initWithKey("key", "secret");
  ASSERT_TRUE(makeEvent("kept")->writeToDatabase(db));
  ZPDB::resetForTesting();
  ZPDB& next = ZPDB::initWithKey("key", "secret");
  ASSERT_EQ(next.events().size(), 1u);
  EXPECT_TRUE(filesWith(".corrupt-").empty());

  sqlite3_stmt* statement = nullptr;
  // Asks on the store's own connection, which events() above has already used, so the handle is
  // not null.
  ASSERT_EQ(ZPDB::nuvari_sqlite3_prepare_v2(next.get_connection(), "PRAGMA journal_mode", -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(ZPDB::nuvari_sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  // Must come after the comparison, since the column text belongs to the statement, and before the
  // sandbox is torn down, since an open statement would keep the connection busy.
  ZPDB::nuvari_sqlite3_finalize(statement);
}

TEST_F(ZpdbFileTest, GroupedWritesCommitTogetherAndNestedTransactionsJoin) {
  ZPDB& db = ZPDB::initWithKey("key", "secret");
  std::vector<std::shared_ptr<ZPEvent>> written;
  EXPECT_TRUE(db.runInTransaction([&] {
    for (int i = 0; i < 50; ++i) {
      auto e = makeEvent("g" + std::to_string(i));
      // ASSERT leaves only the lambda, not the test, so the outer function carries on after a
      // failure here.
      ASSERT_TRUE(e->writeToDatabase(db));
      written.push_back(e);
    }
    // A transaction opened inside joins the outer one; so does a device-key rewrite.
    EXPECT_TRUE(db.runInTransaction([&] { ASSERT_TRUE(makeEvent("inner")->writeToDatabase(db)); }));
    EXPECT_TRUE(db.setDeviceKeys({{"ZPID", "U1", true}}));
  }));
  // Row ids are those of the rows, in order.
  for (size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i]->rowId(), written[i - 1]->rowId() + 1);

  ZPDB::resetForTesting();
  ZPDB& next = ZPDB::initWithKey("key", "secret");
  // 50 grouped events and the inner one. The reset comes first so that the count is taken from the
  // file by a new connection.
  EXPECT_EQ(next.countEvents(), 51);
  EXPECT_EQ(next.loadSQLiteDeviceKeys().size(), 1u);
  // The start id is inclusive and the second argument limits the page, so starting at the row of
  // "g10" gives "g10" to "g14".
  auto page = next.eventsFrom(written[10]->rowId(), 5);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0]->name(), "g10");
  EXPECT_EQ(page[4]->name(), "g14");
  // A start beyond the last row gives an empty page, as does a limit of 0 on the next line.
  EXPECT_TRUE(next.eventsFrom(written.back()->rowId() + 100, 5).empty());
  EXPECT_TRUE(next.eventsFrom(0, 0).empty());
}

TEST_F(ZpdbFileTest, ConcurrentInsertsOnTwoThreadsKeepTheirOwnRowIds) {
  // The row id of an insert must be that insert's, even while another
  // thread inserts into another table on the same connection.
  ZPDB& db = ZPDB::initWithKey("key", "secret");
  // Makes both tables ready before the threads start, so the loops below contend over inserts
  // alone.
  ASSERT_TRUE(db.eventReady());
  ASSERT_TRUE(db.sessionReady());
  constexpr int kRows = 300;
  std::vector<std::shared_ptr<ZPEvent>> events;
  std::vector<std::shared_ptr<ZPSession>> sessions;
  for (int i = 0; i < kRows; ++i) {
    events.push_back(makeEvent("e" + std::to_string(i)));
    sessions.push_back(std::make_shared<ZPSession>("key", "secret"));
  }
  // Sessions start at a far row id so that a mixed-up id is visible.
  sqlite3_exec(db.get_connection(), "INSERT INTO sessions(serial, sid, unix_t) VALUES(100000, 'x', 1)", nullptr,
               nullptr, nullptr);
  std::thread other([&] {
    for (auto& s : sessions) s->writeToDatabase(db);
  });
  for (auto& e : events) ASSERT_TRUE(e->writeToDatabase(db));
  other.join();

  std::set<int64_t> ids;
  // These are the ids the objects were given at insert time; the set below holds the ids actually
  // in the table.
  for (auto& e : events) ids.insert(e->rowId());
  std::set<int64_t> stored;
  for (auto& e : db.events()) stored.insert(e->rowId());
  EXPECT_EQ(ids, stored);
  for (auto& e : events) {
    // Equal sets would not reveal two events that had swapped ids, so each id is looked up and
    // must lead to its own name.
    auto row = db.eventsFrom(e->rowId(), 1);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]->name(), e->name());
  }
}

TEST_F(ZpdbFileTest, AFailedTransactionOnOneThreadNeitherTakesInNorRollsBackTheOtherThreadsRows) {
  // One thread opens transactions that fail (each rolled back), the other
  // inserts and deletes rows one by one on the same connection meanwhile:
  // none of its statements may end up inside the failing transactions.
  ZPDB& db = ZPDB::initWithKey("key", "secret");
  ASSERT_TRUE(db.eventReady());
  // Rows committed before the failing thread starts. Should a delete be caught in a rollback, its
  // row would come back and be counted at the end.
  std::vector<std::shared_ptr<ZPEvent>> gone;
  for (int i = 0; i < 50; ++i) {
    gone.push_back(makeEvent("delivered"));
    ASSERT_TRUE(gone.back()->writeToDatabase(db));
  }
  std::atomic<bool> done{false};
  std::thread failing([&] {
    while (!done.load()) {
      const bool committed = db.runInTransaction([&] {
        EXPECT_TRUE(makeEvent("rolled_back")->writeToDatabase(db));
        // Holds the transaction open long enough for the other thread to attempt its statements in
        // the middle of it.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // The exception must be turned into a rollback and a false result inside
        // runInTransaction(). If it escaped, it would end the thread function and with it the
        // process.
        throw std::runtime_error("the group fails");
      });
      EXPECT_FALSE(committed);
    }
  });
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) {
    // EXPECT and not ASSERT: returning early would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_TRUE(makeEvent("kept")->writeToDatabase(db));
    // The first 50 rounds also delete one prepared row each, so deletes as well as inserts overlap
    // with the rollbacks.
    if (i < static_cast<int>(gone.size())) {
      EXPECT_TRUE(gone[i]->deleteFromDatabase(db));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Must be set before the join, since the other thread loops until it sees the flag.
  done = true;
  failing.join();
  std::map<std::string, int> names;
  // Counts rows by name. Looking up a name that is not there yields 0, which is what the last two
  // checks expect.
  for (auto& e : db.events()) ++names[e->name()];
  EXPECT_EQ(names["kept"], kRows) << "an insert was rolled back with another thread's transaction";
  EXPECT_EQ(names["rolled_back"], 0);
  EXPECT_EQ(names["delivered"], 0) << "a delete was rolled back with another thread's transaction";
}

}  // namespace
}  // namespace nuvari
