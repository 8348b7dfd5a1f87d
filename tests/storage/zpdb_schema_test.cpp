// The event database's tables: migration of files written by older
// versions, rows read back in order with their NULL and default rules,
// consent rows, the sanity check and the device-key table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "identity/device_facts.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "storage/event_db_sandbox.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"

namespace nuvari {
namespace {

// Checks how the event database turns records into rows and rows back into records. The tests
// write through the library, or put rows in with plain SQL where the library would not write them
// that way, then read back with events(), sessions() or recordsFrom(). ZPDB::resetForTesting()
// stands in for a restart: after it, db() opens the file again and what is read comes from disk.
// The sandbox holds the clock at kNow, so timestamps can be compared exactly and a time just past
// kNow counts as the future.
constexpr double kNow = 1'700'000'000;

class ZpdbSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing::EventDbSandbox>("", kNow);
  }
  void TearDown() override { sandbox_.reset(); }
  // Runs SQL on the file directly, outside the library.
  static void rawSql(const std::string& path, const std::vector<std::string>& statements) {
    // SQLite creates a missing file but not missing directories, so they are made first. The
    // connection is closed at the end so that the library finds the file unused.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    for (const auto& sql : statements) {
      char* error = nullptr;
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    }
    sqlite3_close(raw);
  }
  static ZPDB& db() { return ZPDB::initWithKey("key", "secret"); }
  // An index of nullopt is stored as NULL. The delta 2.5 and sequence 9 are values that the
  // read-back test looks for.
  static std::shared_ptr<ZPEvent> makeEvent(const std::string& name, std::optional<int64_t> index) {
    auto e = std::make_shared<ZPEvent>(
        "key", "secret",
        Map{{"sessionId", "S1"}, {"name", name}, {"arguments", "{\"a\":\"b\"}"}, {"delta", 2.5}, {"sequence", 9}});
    e->setEventIndex(index);
    return e;
  }

  std::unique_ptr<testing::EventDbSandbox> sandbox_;
};

TEST_F(ZpdbSchemaTest, OldFileGainsAddedColumnsAndOldRowsReadWithDefaults) {
  const std::string path = db().filePath(NUVARI_DATABASE_PREFIX);
  // Plain CREATE TABLE fails if the table is already there, so the old tables have to be made
  // before the library creates its own; up to here only filePath() has been asked for.
  rawSql(path, {
                   "CREATE TABLE sessions (serial INTEGER PRIMARY KEY, sid VARCHAR(255) NOT NULL, "
                   "os_version VARCHAR(32), app_version VARCHAR(32), unix_t FLOAT NOT NULL)",
                   "CREATE TABLE events (serial INTEGER PRIMARY KEY, sid VARCHAR(255) NOT NULL, name "
                   "VARCHAR(32) NOT NULL, args TEXT, delta_t FLOAT, unix_t FLOAT NOT NULL)",
                   "INSERT INTO sessions(sid, os_version, app_version, unix_t) VALUES('OLD', '12.0', '1.0', 1000)",
                   "INSERT INTO sessions(sid, os_version, app_version, unix_t) VALUES('OLD2', NULL, NULL, 1001)",
                   "INSERT INTO events(sid, name, args, delta_t, unix_t) VALUES('OLD', 'old_event', NULL, 3, 1002)",
               });

  ZPDB& d = db();
  // Readiness comes before the column checks because by then the missing columns must have been
  // added to the old tables.
  ASSERT_TRUE(d.sessionReady());
  ASSERT_TRUE(d.eventReady());
  sqlite3* c = d.get_connection();
  for (const char* field : {"nuvari_link", "payload", "event_index"}) {
    EXPECT_TRUE(ZPDB::check_field_exists(c, "sessions", field)) << field;
  }
  for (const char* field : {"sequence", "payload", "event_index"}) {
    EXPECT_TRUE(ZPDB::check_field_exists(c, "events", field)) << field;
  }
  // nuvari_link belongs to sessions only; this shows that the check looks at the table it is
  // given.
  EXPECT_FALSE(ZPDB::check_field_exists(c, "events", "nuvari_link"));
  // Text that is not a plain table name must find no column and must not run as SQL: the next line
  // sees the events table still there.
  EXPECT_FALSE(ZPDB::check_field_exists(c, "events; DROP TABLE events", "sid"));
  EXPECT_TRUE(d.eventsTableExists());

  auto sessions = d.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->sessionId(), "OLD");
  EXPECT_EQ(sessions[0]->osVersion(), "12.0");
  EXPECT_DOUBLE_EQ(sessions[0]->timestamp(), 1000);
  EXPECT_FALSE(sessions[0]->nuvariLink().has_value());
  EXPECT_FALSE(sessions[0]->payload().has_value());
  // The added column gives -1 to rows that were there before it. That differs from a stored NULL,
  // which reads as 0.
  EXPECT_EQ(sessions[0]->eventIndex(), -1);
  // NULL in the two version columns reads as "unknown"; the first row above keeps its "12.0".
  EXPECT_EQ(sessions[1]->osVersion(), "unknown");
  EXPECT_EQ(sessions[1]->appVersion(), "unknown");

  auto events = d.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "old_event");
  // The row holds NULL here, and a caller gets an empty JSON object instead.
  EXPECT_EQ(events[0]->arguments(), "{}");
  EXPECT_EQ(events[0]->eventIndex(), -1);
  EXPECT_EQ(static_cast<int64_t>(events[0]->sequence()), -1);
  EXPECT_FALSE(events[0]->payload().has_value());

  // The migrated tables take new rows.
  EXPECT_TRUE(makeEvent("new", 4)->writeToDatabase(d));
  EXPECT_EQ(d.countEvents(), 2);
}

TEST_F(ZpdbSchemaTest, RowsReadBackInOrderWithTheirIndexRules) {
  ZPDB& d = db();
  const Map globals{{"gp", "v"}};
  // Saved before the events are made, as their payload has to carry these properties when read
  // back.
  ZpUtils::saveGlobalProperties(&globals);
  auto first = makeEvent("first", std::nullopt);  // stored NULL, reads 0
  auto second = makeEvent("second", 7);
  ASSERT_TRUE(first->writeToDatabase(d));
  ASSERT_TRUE(second->writeToDatabase(d));
  EXPECT_GT(second->rowId(), first->rowId());
  // A row written with the column default.
  sqlite3_exec(d.get_connection(), "INSERT INTO events(sid, name, unix_t) VALUES('S2', 'third', 5)", nullptr,
               nullptr, nullptr);
  // Written with the statement that wrote `second`: no index of its own.
  auto fourth = makeEvent("fourth", std::nullopt);
  ASSERT_TRUE(fourth->writeToDatabase(d));

  ZPSession session("key", "secret");
  session.setNuvariLink("https://link.example/x");
  session.setEventIndex(3);
  ASSERT_TRUE(session.writeToDatabase(d));
  ZPSession plain("key", "secret");
  ASSERT_TRUE(plain.writeToDatabase(d));

  // Reopening makes the reads below come from the file through a new connection, not from anything
  // the first one kept.
  ZPDB::resetForTesting();
  ZPDB& next = db();
  auto events = next.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->name(), "first");
  EXPECT_EQ(events[0]->eventIndex(), 0);
  EXPECT_EQ(events[0]->rowId(), first->rowId());
  EXPECT_EQ(events[0]->sessionId(), "S1");
  EXPECT_EQ(events[0]->arguments(), "{\"a\":\"b\"}");
  EXPECT_DOUBLE_EQ(events[0]->delta(), 2.5);
  EXPECT_EQ(events[0]->sequence(), 9u);
  EXPECT_DOUBLE_EQ(events[0]->timestamp(), kNow);
  ASSERT_TRUE(events[0]->payload().has_value());
  const Value* gp = events[0]->payload()->find("global_properties");
  ASSERT_TRUE(gp && gp->map());
  EXPECT_EQ(*gp->map(), (Map{{"gp", "v"}}));
  EXPECT_EQ(events[1]->eventIndex(), 7);
  EXPECT_EQ(events[2]->name(), "third");
  // The raw INSERT left event_index out, so the column's default of -1 applies; `first` stored an
  // explicit NULL and reads 0.
  EXPECT_EQ(events[2]->eventIndex(), -1);
  EXPECT_FALSE(events[2]->payload().has_value());
  EXPECT_EQ(events[3]->name(), "fourth");
  // SQLite keeps bound values across a reset, so a statement reused without binding NULL again
  // would give this row the 7 of `second`.
  EXPECT_EQ(events[3]->eventIndex(), 0);
  // The new connection prepares its own statements.
  ASSERT_TRUE(makeEvent("fifth", 2)->writeToDatabase(next));
  EXPECT_EQ(next.countEvents(), 5);

  auto sessions = next.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->sessionId(), session.sessionId());
  EXPECT_EQ(sessions[0]->nuvariLink(), "https://link.example/x");
  EXPECT_EQ(sessions[0]->eventIndex(), 3);
  EXPECT_EQ(sessions[0]->rowId(), session.rowId());
  EXPECT_FALSE(sessions[1]->nuvariLink().has_value());
  EXPECT_EQ(sessions[1]->eventIndex(), 0);
  // A stored link column is NULL, not text, when there was no link.
  sqlite3_stmt* st = nullptr;
  // nuvariLink() alone might hide an empty text stored in place of NULL, so the column is counted
  // directly; only `plain` lacks a link, giving 1.
  ZPDB::nuvari_sqlite3_prepare_v2(next.get_connection(), "SELECT count(*) FROM sessions WHERE nuvari_link IS NULL",
                                  -1, &st, nullptr);
  ASSERT_EQ(ZPDB::nuvari_sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  ZPDB::nuvari_sqlite3_finalize(st);

  // Deleting removes exactly the record's row; deleting it again still succeeds.
  ASSERT_TRUE(events[1]->deleteFromDatabase(next));
  // A DELETE that matches no row is no error in SQLite, and the method reports it as success.
  EXPECT_TRUE(events[1]->deleteFromDatabase(next));
  ASSERT_TRUE(sessions[0]->deleteFromDatabase(next));
  auto left = next.events();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0]->name(), "first");
  EXPECT_EQ(left[1]->name(), "third");
  EXPECT_EQ(next.sessions().size(), 1u);
}

TEST_F(ZpdbSchemaTest, ConsentAndCustomUserIdRowsReadBackAsTheirRecords) {
  ZPDB& d = db();
  ZPGDPREvent consent("key", "secret", "consent");
  consent.setTimestamp(kNow - 100);  // the row takes the writing time instead
  consent.setEventIndex(11);
  ASSERT_TRUE(consent.writeToDatabase(d));
  ZpUtils::setCustomUserId("player-1");
  // The id is taken when the record is made. Changing it to player-2 before the write lets the
  // test tell that moment from the time of writing or sending.
  ZPCustomUserIdEvent custom("key", "secret");
  ZpUtils::setCustomUserId("player-2");
  ASSERT_TRUE(custom.writeToDatabase(d));
  EXPECT_NE(custom.rowId(), consent.rowId());

  // The rows: named, without a session, with what the record needs as
  // arguments.
  auto events = d.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->name(), "GDPREvent");
  EXPECT_EQ(events[0]->arguments(), R"({"op":"consent"})");
  EXPECT_EQ(events[0]->sessionId(), "");
  EXPECT_DOUBLE_EQ(events[0]->timestamp(), kNow);
  EXPECT_DOUBLE_EQ(events[0]->delta(), 0);
  EXPECT_EQ(events[0]->sequence(), 0u);
  EXPECT_EQ(events[1]->name(), "CustomUserIdEvent");
  EXPECT_EQ(events[1]->arguments(), R"({"custom_user_id":"player-1"})");

  // Read back for delivery, each is its own record again.
  auto records = d.recordsFrom(0, 10);
  ASSERT_EQ(records.size(), 2u);
  auto* readConsent = dynamic_cast<ZPGDPREvent*>(records[0].get());
  ASSERT_NE(readConsent, nullptr);
  EXPECT_EQ(readConsent->op(), "consent");
  EXPECT_EQ(readConsent->rowId(), consent.rowId());
  EXPECT_EQ(readConsent->eventIndex(), 11);
  EXPECT_DOUBLE_EQ(readConsent->timestamp(), kNow);
  EXPECT_EQ(readConsent->retryCounter(), ZPSAPI::RetryCounter::ReadBack);
  ASSERT_TRUE(readConsent->payload().has_value());
  EXPECT_TRUE(readConsent->payload()->contains("global_properties"));
  auto* readCustom = dynamic_cast<ZPCustomUserIdEvent*>(records[1].get());
  ASSERT_NE(readCustom, nullptr);
  EXPECT_EQ(readCustom->rowId(), custom.rowId());
  EXPECT_EQ(readCustom->idToSend(), "player-1") << "the id it was made with, not the one stored now";

  // The record read back knows its serial, so it can delete the row that `consent` wrote.
  ASSERT_TRUE(readConsent->deleteFromDatabase(d));
  ASSERT_EQ(d.events().size(), 1u);
  EXPECT_EQ(d.events()[0]->name(), "CustomUserIdEvent");
}

// A row becomes a consent or custom id record only if its name matches, it has no session id and
// its arguments lack is_revenue_event. The key's presence decides, not its value: false also keeps
// the row an event. A consent row further needs op as a non-empty string, while a custom id row
// may lack its id and then takes the stored one.
TEST_F(ZpdbSchemaTest, OnlyRowsThatHoldAConsentOrCustomUserIdRecordReadBackAsOne) {
  enum class As { Event, Consent, CustomUserId };
  struct Case {
    const char* name;
    const char* sid;
    const char* args;
    As as;
    std::optional<std::string> field;  // the operation or the id sent
  };
  ZpUtils::setCustomUserId("stored-now");
  const Case cases[] = {
      {"GDPREvent", "", R"({"op":"under_13"})", As::Consent, "under_13"},
      // Written by an earlier version: the operation is unknown, the row
      // stays the event it always was.
      {"GDPREvent", "", "{}", As::Event, std::nullopt},
      {"GDPREvent", "", R"({"op":""})", As::Event, std::nullopt},
      {"GDPREvent", "", R"({"op":5})", As::Event, std::nullopt},
      {"GDPREvent", "", "not json", As::Event, std::nullopt},
      // App events of that name: a session id, or the revenue flag every
      // reported event carries.
      {"GDPREvent", "S-1", R"({"op":"consent"})", As::Event, std::nullopt},
      {"GDPREvent", "", R"({"op":"consent","is_revenue_event":false})", As::Event, std::nullopt},
      {"CustomUserIdEvent", "", R"({"custom_user_id":"u-9"})", As::CustomUserId, "u-9"},
      // No id in the row (an earlier version): the id stored when it is sent.
      {"CustomUserIdEvent", "", "{}", As::CustomUserId, "stored-now"},
      {"CustomUserIdEvent", "S-1", "{}", As::Event, std::nullopt},
      {"CustomUserIdEvent", "", R"({"custom_user_id":"u-9","is_revenue_event":false})", As::Event,
       std::nullopt},
      {"level_up", "", R"({"op":"consent"})", As::Event, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.sid + " " + c.args);
    int64_t row = 0;
    ASSERT_TRUE(ZPEvent::insertEventRow(db(), c.sid, c.name, c.args, 0, kNow, 0, "{}", std::nullopt, 0, row));
    // Rows of earlier cases stay in the table, so reading starts at the serial just inserted,
    // which is itself included, and stops after one record.
    auto records = db().recordsFrom(row, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->rowId(), row);
    switch (c.as) {
      case As::Event: {
        auto* event = dynamic_cast<ZPEvent*>(records[0].get());
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->name(), c.name);
        // Arguments come back as written, even "not json", so a failed parse does not change the
        // event.
        EXPECT_EQ(event->arguments(), c.args);
        break;
      }
      case As::Consent: {
        auto* consent = dynamic_cast<ZPGDPREvent*>(records[0].get());
        ASSERT_NE(consent, nullptr);
        EXPECT_EQ(consent->op(), c.field);
        break;
      }
      case As::CustomUserId: {
        auto* custom = dynamic_cast<ZPCustomUserIdEvent*>(records[0].get());
        ASSERT_NE(custom, nullptr);
        EXPECT_EQ(custom->idToSend(), c.field);
        break;
      }
    }
  }
}

TEST_F(ZpdbSchemaTest, IsCorruptedWhenAStoredTimeIsNegativeOrInTheFuture) {
  struct Case {
    const char* table;
    double unixT;
    bool corrupted;
  };
  // Both ends of the range are covered: 0 and kNow are accepted, -1 and kNow + 1 are not. kNow -
  // 1e6 is some 11.6 days back and shows that age alone does not count as corruption.
  const Case cases[] = {
      {"events", kNow, false},      {"events", kNow - 1e6, false}, {"events", kNow + 10, true},
      {"events", -1, true},         {"sessions", kNow + 1, true},  {"sessions", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.unixT));
    // Each case starts with no file, or a bad time from one case would make the following ones
    // look corrupted too. The connection is closed before its directory is removed.
    ZPDB::resetForTesting();
    std::filesystem::remove_all(platform::current().app.applicationSupportDir);
    ZPDB& d = db();
    EXPECT_FALSE(d.isCorrupted());
    if (std::string(c.table) == "events") {
      auto e = makeEvent("t", 1);
      e->setTimestamp(c.unixT);
      ASSERT_TRUE(e->writeToDatabase(d));
    } else {
      ZPSession s("key", "secret");
      s.setTimestamp(c.unixT);
      ASSERT_TRUE(s.writeToDatabase(d));
    }
    // The other table exists too, as after any start.
    ASSERT_TRUE(d.sessionReady());
    ASSERT_TRUE(d.eventReady());
    EXPECT_EQ(d.isCorrupted(), c.corrupted);
  }
}

TEST_F(ZpdbSchemaTest, DeviceKeysAreRewrittenWholeAndIdfvRowsAreNotReadBack) {
  ZPDB& d = db();
  ASSERT_TRUE(d.deviceReady());
  // Three entries are passed and two come back; the one marked skipped is dropped without failing
  // the call.
  ASSERT_TRUE(d.setDeviceKeys({{"ZPID", "A", false}, {"ndid", "B", true}, {"", "skipped", false}}));
  auto rows = d.loadSQLiteDeviceKeys();
  EXPECT_EQ(rows.size(), 2u);

  // The new list replaces the old one whole: ZPID is gone although this call does not mention it.
  ASSERT_TRUE(d.setDeviceKeys({{"ndid", "C", true}}));
  rows = d.loadSQLiteDeviceKeys();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keySpace, "ndid");
  EXPECT_EQ(rows[0].uniqueId, "C");
  EXPECT_TRUE(rows[0].canonical);

  // Vendor-id rows, in any letter case, and rows lacking a field stay unread.
  sqlite3_exec(d.get_connection(),
               "INSERT INTO device_keys(keyspace, uniqueid, canonical) VALUES('idfv', 'V1', 0), ('IdFv', 'V2', 1),"
               " ('other', NULL, 0)",
               nullptr, nullptr, nullptr);
  rows = d.loadSQLiteDeviceKeys();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uniqueId, "C");

  // The table survives a restart.
  ZPDB::resetForTesting();
  rows = db().loadSQLiteDeviceKeys();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uniqueId, "C");
}

}  // namespace
}  // namespace nuvari
