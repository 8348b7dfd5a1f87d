// The library's diagnostics over a real exchange with the stand-in service:
// the lines each situation gives (accepted, refused with the reason, retried
// with the pause, dropped for size, storage that cannot be opened or fills
// up mid-run, reports dropped beyond the memory limit), and that
// no line at any level ever holds the account secret or a signature the
// requests carried.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/engine_support.h"
#include "delivery/event_intake.h"
#include "nuvari/config.h"
#include "nuvari_service/client.h"
#include "requests/api_prefix.h"
#include "support/storage_faults.h"
#include "util/log.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

struct Line {
  NuvariLogLevel level;
  std::string text;
};

class DiagnosticsTest : public EngineTest {
 protected:
  DiagnosticsTest() : EngineTest(1000.0) {
    service::ServiceSettings settings;
    settings.accounts = {{kTestKey, kTestSecret}};
#ifdef NUVARI_SERVICE_BINARY
    settings.binary = NUVARI_SERVICE_BINARY;
#endif
    service_ = std::make_unique<service::ServiceProcess>(settings);
    if (service_->running()) setApiBaseUrls(service_->mainBase(), service_->alternateBase());
    auto session = makeSession();
    session->setSessionId(std::string("S-LOG"));
    context().setCurrentSession(session);
    config_ = NuvariConfig::create(kTestKey, kTestSecret);
    config_->setLogHandler([this](NuvariLogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, text});
    });
    config_->setLogLevel(NuvariLogLevel::Debug);
    log::follow(config_);
  }
  ~DiagnosticsTest() override {
    engine_.reset();
    log::follow(nullptr);
    log::flush();  // lines queued before still go to this fixture's handler
    resetApiBaseUrlsForTesting();
  }

  void SetUp() override { ASSERT_TRUE(service_->running()) << service_->error(); }

  std::shared_ptr<ZPEvent> report(const std::string& name, const std::string& arguments = "{}") {
    Map map{{"sessionId", Value("S-LOG")},
            {"delta", Value(1.5)},
            {"name", Value(name)},
            {"arguments", Value(arguments)},
            {"sequence", Value(static_cast<int64_t>(context().nextSequenceNumber()))}};
    auto event = std::make_shared<ZPEvent>(kTestKey, kTestSecret, map);
    eventQueue().push(event);
    return event;
  }

  std::vector<Line> lines() {
    log::flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::string allText() {
    std::string out;
    for (const Line& line : lines())
      out += std::string(nuvariLogLevelName(line.level)) + " " + line.text + "\n";
    return out;
  }

  // Waits until a line at `level` holds every one of `parts`; gives it, or "".
  std::string waitForLine(NuvariLogLevel level, const std::vector<std::string>& parts) {
    std::string found;
    waitUntil(
        [&] {
          for (const Line& line : lines()) {
            bool all = line.level == level;
            for (const std::string& p : parts) all = all && line.text.find(p) != std::string::npos;
            if (all) {
              found = line.text;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20));
    return found;
  }

  // How often the service took each event and answered it (heartbeats
  // aside), by name: scripted failures do not count.
  std::map<std::string, int> arrivals() const {
    std::map<std::string, int> out;
    for (const json& r : service_->requests("event")) {
      const std::string name = r["query"].value("n", "");
      const bool answered =
          r.value("verdict", "") == "accepted" && r["answer"].value("http_status", 0) == 200;
      if (answered && name != "heartbeat") ++out[name];
    }
    return out;
  }
  // Waits until each of `names` arrived; then checks each arrived once.
  void expectEachArrivesOnce(const std::vector<std::string>& names) {
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto seen = arrivals();
          for (const std::string& n : names) {
            if (!seen.count(n)) return false;
          }
          return true;
        },
        std::chrono::seconds(30)))
        << allText();
    const auto seen = arrivals();
    for (const std::string& n : names) EXPECT_EQ(seen.at(n), 1) << n;
    EXPECT_EQ(seen.size(), names.size());
  }

  std::unique_ptr<service::ServiceProcess> service_;
  std::shared_ptr<NuvariConfig> config_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(DiagnosticsTest, EachSituationGivesItsLine) {
  struct Case {
    std::string situation;
    json script;  // answers the next event request
    std::string event;
    std::string arguments;
    NuvariLogLevel level;
    std::vector<std::string> parts;  // all in one line
  };
  const std::string tooLarge = "{\"blob\":\"" + std::string(kMaxEncodedEventArguments, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"accepted", json(), "level_done", "{}", NuvariLogLevel::Info, {"event 'level_done'", "accepted"}},
      {"refused",
       json{{"endpoint", "event"},
            {"http_status", 400},
            {"body", {{"status", "error"}, {"reason", "blocked app"}}}},
       "refused_one",
       "{}",
       NuvariLogLevel::Warn,
       {"event 'refused_one'", "refused", "HTTP 400", "blocked app"}},
      {"retried",
       json{{"endpoint", "event"}, {"http_status", 502}, {"action", "garbage"}},
       "retried_one",
       "{}",
       NuvariLogLevel::Warn,
       {"event 'retried_one'", "again in 15 s"}},
      {"dropped for size",
       json(),
       "huge_one",
       tooLarge,
       NuvariLogLevel::Warn,
       {"event 'huge_one'", "dropped", "more than 20000"}},
  };
  makeEngine().start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    if (!c.script.is_null()) {
      ASSERT_TRUE(service_->script(c.script));
    }
    report(c.event, c.arguments);
    EXPECT_NE(waitForLine(c.level, c.parts), "") << allText();
  }
  // The stored and the sent steps of a record show at the debug level, the
  // unreadable answer that made it wait as a warning.
  EXPECT_NE(waitForLine(NuvariLogLevel::Debug, {"event 'level_done'", "stored"}), "");
  EXPECT_NE(waitForLine(NuvariLogLevel::Warn, {"event 'retried_one'", "HTTP 502", "cannot be read"}), "");
  EXPECT_NE(waitForLine(NuvariLogLevel::Info, {"event 'retried_one'", "accepted"}), "");
}

TEST_F(DiagnosticsTest, StorageThatCannotBeOpenedIsAnError) {
  // The app's support directory is a plain file: no database can live there.
  const std::string dir = platform::current().app.applicationSupportDir;
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  EXPECT_FALSE(db().eventReady());
  const std::string line = waitForLine(NuvariLogLevel::Error, {"event database", "cannot be opened"});
  EXPECT_NE(line, "");
  // The file name is made from the secret: the line names the directory only.
  EXPECT_EQ(line.find(".sqlite"), std::string::npos) << line;
}

TEST_F(DiagnosticsTest, DiskThatFillsMidRunFallsBackToMemory) {
  // The app's support directory on a small file system of its own.
  const std::string dir = platform::current().app.applicationSupportDir;
  StorageFault fault;
  if (const std::string why = fault.smallFileSystem(dir, 512 * 1024); !why.empty()) {
    GTEST_SKIP() << "no small file system to fill: " << why;
  }
  makeEngine().start();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back("before" + std::to_string(i));
  for (const std::string& n : names) report(n);
  expectEachArrivesOnce(names);
  EXPECT_NE(waitForLine(NuvariLogLevel::Debug, {"event 'before2'", "stored"}), "");

  ASSERT_TRUE(StorageFault::fill(dir + "/filler"));
  // Large enough that the rows need pages the full disk cannot give.
  const std::string arguments = "{\"blob\":\"" + std::string(3000, 'y') + "\"}";
  for (int i = 0; i < 60; ++i) {
    names.push_back("after" + std::to_string(i));
    report(names.back(), arguments);
  }
  expectEachArrivesOnce(names);
  const std::string line =
      waitForLine(NuvariLogLevel::Warn, {"storage is unusable", dir, "full", "kept in memory only"});
  EXPECT_NE(line, "") << allText();
  EXPECT_NE(waitForLine(NuvariLogLevel::Debug, {"kept in memory only", "event 'after"}), "");

  // Room again: the next report is stored, and the log says so once.
  std::filesystem::remove(dir + "/filler");
  report("later");
  EXPECT_NE(waitForLine(NuvariLogLevel::Debug, {"event 'later'", "stored"}), "") << allText();
  EXPECT_NE(waitForLine(NuvariLogLevel::Info, {"the event database in", dir, "takes reports again"}), "");
  EXPECT_FALSE(StorageStatus::shared().unusable(StorageStatus::Store::Database));
}

TEST_F(DiagnosticsTest, ReportsBeyondTheMemoryLimitAreDroppedWithoutStorage) {
  const std::string dir = platform::current().app.applicationSupportDir;
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  constexpr size_t kCap = 8;
  ZPEventThread& engine = makeManualEngine(kCap);
  for (size_t i = 0; i < kCap + 5; ++i) report("e" + std::to_string(i));
  // Pulled one per pass, none of them stored: each waits in memory until
  // the limit is reached (heartbeats of the session may come in between).
  size_t kept = 0;
  for (int pass = 0; pass < 40 && StorageStatus::shared().droppedCount() < 5; ++pass) engine.waitForEvents();
  for (const auto& list : {engine.apiBufferedEvents(), engine.apiReadyEvents()}) {
    for (const auto& item : list) kept += nameOf(item).rfind('e', 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(kept, kCap);
  EXPECT_EQ(StorageStatus::shared().droppedCount(), 5u);
  EXPECT_EQ(StorageStatus::shared().memoryOnlyCount(), kCap + 5);
  EXPECT_NE(waitForLine(NuvariLogLevel::Warn, {"reports are dropped", "storage is unusable", "8 reports"}),
            "")
      << allText();
  EXPECT_NE(waitForLine(NuvariLogLevel::Debug, {"event 'e12'", "dropped"}), "") << allText();
}

TEST_F(DiagnosticsTest, WithoutADatabaseTheJournalHoldsWhatMemoryHasNoRoomFor) {
  // The database cannot be opened; the journal lives elsewhere and works.
  const std::string dir = platform::current().app.applicationSupportDir;
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  std::shared_ptr<EventIntake> intake =
      EventIntake::open(context().eventQueue(), sandbox_->root() + "/journal");
  ASSERT_NE(intake->journal(), nullptr);
  context().setIntake(intake);
  // The first exchanges get no usable answer, so that reports pile up.
  ASSERT_TRUE(service_->script("event", json{{"http_status", 502}, {"action", "garbage"}, {"times", 3}}));
  constexpr size_t kCap = 8;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("j" + std::to_string(i));
    Map map{{"sessionId", Value("S-LOG")},
            {"delta", Value(1.0)},
            {"name", Value(names.back())},
            {"arguments", Value("{}")}};
    ASSERT_TRUE(intake->push(std::make_shared<ZPEvent>(kTestKey, kTestSecret, map)));
  }
  EventThreadOptions options;
  options.memoryCap = kCap;
  ZPEventThread& engine = makeEngine(options);
  engine.start();
  // Memory, looked at while the reports go out.
  size_t mostHeld = 0;
  waitUntil(
      [&] {
        mostHeld = std::max(mostHeld, engine.recordsInMemory());
        return arrivals().size() >= names.size();
      },
      std::chrono::seconds(30));
  // Each report arrives once; none was dropped, and memory held no more
  // than its limit (and a heartbeat) whenever it was looked at.
  expectEachArrivesOnce(names);
  EXPECT_EQ(StorageStatus::shared().droppedCount(), 0u);
  EXPECT_LE(mostHeld, kCap + 1);
  // Kill-proof all along: nothing was in memory only.
  EXPECT_EQ(StorageStatus::shared().memoryOnlyCount(), 0u);
  EXPECT_NE(waitForLine(NuvariLogLevel::Error, {"event database", "cannot be opened"}), "");
}

TEST_F(DiagnosticsTest, NoLineEverHoldsTheSecretOrASignature) {
  ASSERT_TRUE(
      service_->script(json::array({{{"endpoint", "event"}, {"action", "drop"}},
                                    {{"endpoint", "event"}, {"http_status", 500}, {"action", "garbage"}}})));
  makeEngine().start();
  for (int i = 0; i < 6; ++i) report("e" + std::to_string(i), "{\"global\":\"value\"}");
  ASSERT_TRUE(waitUntil([&] { return service_->events().size() >= 6 && db().countEvents() == 0; },
                        std::chrono::seconds(30)));
  // Every signature the requests carried: "h" in the query, the body's "signature".
  std::vector<std::string> signatures;
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (const json& r : service_->requests()) {
    for (const std::string field : {"raw_query", "raw_body"}) {
      const std::string text = r.value(field, "");
      for (size_t i = 0; i < text.size();) {
        size_t n = 0;
        while (i + n < text.size() && isHex(text[i + n])) ++n;
        if (n == 40) signatures.push_back(text.substr(i, n));
        i += n > 0 ? n : 1;
      }
    }
  }
  ASSERT_GE(signatures.size(), 6u);
  const std::vector<Line> all = lines();
  ASSERT_GT(all.size(), 12u);
  for (const Line& line : all) {
    EXPECT_EQ(line.text.find(kTestSecret), std::string::npos) << line.text;
    // Nothing even tried to say it (the log masks the secret as "[secret]").
    EXPECT_EQ(line.text.find("[secret]"), std::string::npos) << line.text;
    for (const std::string& s : signatures) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace nuvari::testing
