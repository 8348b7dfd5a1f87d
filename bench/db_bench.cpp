// Rows made durable per second by the event database: one commit per row
// (a record written on its own) against one commit for a group of rows
// (the event thread writing the records that are already waiting), on a
// real file with WAL journaling and synchronous NORMAL. Also the cost of
// reading rows back and of deleting them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "identity/device_facts.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/zp_batch_event.h"
#include "requests/zp_event.h"
#include "storage/db_salvage.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"

namespace nuvari {
namespace {

// A sandboxed app with a fresh database file for one benchmark run.
struct DbFixture {
  DbFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-dbbench-XXXXXX").string();
    root = mkdtemp(pattern.data()) ? pattern : std::string();
    platform::LinuxSettings settings;
    settings.dataRoot = root;
    retired.push_back(platform::install(platform::makeLinuxPlatform(settings)));
    ZPDB::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    db = &ZPDB::initWithKey("bench-key", "bench-secret");
    db->eventReady();
  }
  ~DbFixture() {
    ZPDB::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::string root;
  ZPDB* db = nullptr;
  // Platforms replaced by later runs stay alive: services may still point at them.
  static inline std::vector<std::unique_ptr<platform::Platform>> retired;
};

std::vector<std::shared_ptr<ZPEvent>> makeEvents(size_t n) {
  std::vector<std::shared_ptr<ZPEvent>> events;
  events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<ZPEvent>(
        "bench-key", "bench-secret",
        Map{{"sessionId", "8C1B5F0E-3F4A-4B7E-9C2D-1A2B3C4D5E6F"},
            {"delta", 12.5},
            {"name", "level_complete"},
            {"arguments", "{\"level\":\"12\",\"score\":\"4711\",\"is_revenue_event\":false}"},
            {"sequence", static_cast<int64_t>(i)}});
    e->setEventIndex(static_cast<int64_t>(i));
    events.push_back(std::move(e));
  }
  return events;
}

// One commit per row.
void BM_InsertSingle(benchmark::State& state) {
  DbFixture f;
  auto events = makeEvents(4096);
  size_t i = 0;
  for (auto _ : state) {
    if (!events[i++ % events.size()]->writeToDatabase(*f.db)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InsertSingle)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// Groups of N rows in one transaction; items = rows.
void BM_InsertGrouped(benchmark::State& state) {
  DbFixture f;
  const auto group = static_cast<size_t>(state.range(0));
  auto events = makeEvents(group);
  for (auto _ : state) {
    const bool committed = f.db->runInTransaction([&] {
      for (auto& e : events) e->writeToDatabase(*f.db);
    });
    if (!committed) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * group));
}
BENCHMARK(BM_InsertGrouped)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// Deleting rows one by one (the API thread after each delivery).
void BM_DeleteSingle(benchmark::State& state) {
  DbFixture f;
  auto events = makeEvents(2048);
  for (auto _ : state) {
    state.PauseTiming();
    f.db->runInTransaction([&] {
      for (auto& e : events) e->writeToDatabase(*f.db);
    });
    state.ResumeTiming();
    for (auto& e : events) e->deleteFromDatabase(*f.db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_DeleteSingle)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Deleting the member rows of a delivered batch in one commit.
void BM_DeleteGrouped(benchmark::State& state) {
  DbFixture f;
  auto events = makeEvents(2048);
  for (auto _ : state) {
    state.PauseTiming();
    f.db->runInTransaction([&] {
      for (auto& e : events) e->writeToDatabase(*f.db);
    });
    state.ResumeTiming();
    f.db->runInTransaction([&] {
      for (auto& e : events) e->deleteFromDatabase(*f.db);
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_DeleteGrouped)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// What delivering one batch of N members costs the API thread: the member
// rows deleted in one commit and each member's retry counter removed.
void BM_BatchMemberCleanup(benchmark::State& state) {
  DbFixture f;
  const auto members = static_cast<size_t>(state.range(0));
  auto events = makeEvents(members);
  for (size_t i = 0; i < events.size(); ++i) events[i]->setTimestamp(1.7e9 + static_cast<double>(i));
  for (auto _ : state) {
    state.PauseTiming();
    ZPBatchEvent batch("bench-key", "bench-secret", Map{{"sessionId", "S"}, {"name", "__batchevent__"}});
    f.db->runInTransaction([&] {
      for (auto& e : events) {
        e->writeToDatabase(*f.db);
        batch.addEvent(e);
      }
    });
    for (auto& e : events) ZpUtils::getAndIncrementRetryCountForKey(std::to_string(e->timestamp()));
    state.ResumeTiming();
    batch.deleteFromDatabase(*f.db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * members));
}
BENCHMARK(BM_BatchMemberCleanup)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Reading a page of stored rows back into records.
void BM_ReadPage(benchmark::State& state) {
  DbFixture f;
  auto events = makeEvents(10000);
  f.db->runInTransaction([&] {
    for (auto& e : events) e->writeToDatabase(*f.db);
  });
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto page = f.db->eventsFrom(0, limit);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * limit));
}
BENCHMARK(BM_ReadPage)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A closed file holding a large backlog: 100 000 event rows (about 15 MB).
struct LargeFile {
  LargeFile() {
    auto events = makeEvents(100000);
    fixture.db->runInTransaction([&] {
      for (auto& e : events) e->writeToDatabase(*fixture.db);
    });
    path = fixture.db->filePath(NUVARI_DATABASE_PREFIX);
    ZPDB::resetForTesting();
  }
  DbFixture fixture;
  std::string path;
};

// What opening costs on each launch with a large backlog: the open with
// its page check, and the page check alone.
void BM_OpenLargeFile(benchmark::State& state) {
  LargeFile f;
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(f.path)) / 1e6;
  for (auto _ : state) {
    ZPDB::resetForTesting();
    ZPDB& db = ZPDB::initWithKey("bench-key", "bench-secret");
    if (!db.open()) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageCheckLargeFile(benchmark::State& state) {
  LargeFile f;
  ZPDB& db = ZPDB::initWithKey("bench-key", "bench-secret");
  sqlite3* connection = db.get_connection();
  for (auto _ : state) {
    if (!salvage::pagesLookSound(connection)) state.SkipWithError("sound file reported damaged");
  }
}
BENCHMARK(BM_PageCheckLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saving the readable rows of the large file with one page overwritten.
void BM_SalvageLargeFile(benchmark::State& state) {
  LargeFile f;
  {
    std::FILE* file = std::fopen(f.path.c_str(), "r+b");
    std::fseek(file, 4096L * 1000, SEEK_SET);
    const std::string junk(4096, '\x7f');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  const std::string target = f.path + ".bench-salvaged";
  int64_t rows = 0;
  for (auto _ : state) {
    const salvage::Outcome outcome = salvage::salvageFile(f.path, target);
    if (!outcome.built) state.SkipWithError("nothing salvaged");
    rows = outcome.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SalvageLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nuvari

BENCHMARK_MAIN();
