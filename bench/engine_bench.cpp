// Figures of the delivery engine: the app thread's cost of one report, rows
// made durable per second, end-to-end delivery to the stand-in service on
// loopback (one request per record and batched), and peak memory with
// 100,000 records queued while the service is down. Run the memory figure
// alone (--benchmark_filter=PeakMemory) so that nothing else raised the peak.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "links/links_utils.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/record_environment.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#ifdef NUVARI_SERVICE_BINARY
#include "nuvari_service/client.h"
#endif

namespace nuvari {
namespace {

constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";

// A fresh app in a temporary directory with the real clock.
class App {
 public:
  App() {
    char pattern[] = "/tmp/nuvari-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    platform::LinuxSettings settings;
    settings.dataRoot = root_;
    previous_ = platform::install(platform::makeLinuxPlatform(settings));
    SessionContext::resetForTesting();
    ZPEventThread::resetForTesting();
    ZPDB::resetForTesting();
    ZpID::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZPDB::initWithKey(kKey, kSecret);
    SessionContext& c = SessionContext::shared();
    c.setCredentials(kKey, kSecret);
    c.setEventQueue(std::make_shared<Queue>());
    auto session = std::make_shared<ZPSession>(kKey, kSecret);
    session->setSessionId(std::string("S-BENCH"));
    c.setCurrentSession(session);
  }
  ~App() {
    engine.reset();
    ZPDB::resetForTesting();
    resetApiBaseUrlsForTesting();
    std::string cmd = "rm -rf " + root_;
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  ZPEventThread& start() {
    EventThreadOptions options;
    if (const char* cap = std::getenv("ENGINE_CAP")) options.memoryCap = std::strtoul(cap, nullptr, 10);
    engine = std::make_unique<ZPEventThread>(ZPDB::shared(), options);
    engine->start();
    return *engine;
  }
  std::unique_ptr<ZPEventThread> engine;

 private:
  std::string root_;
  std::unique_ptr<platform::Platform> previous_;
};

// One report as the facade makes it: build the record, push it.
void report(Queue& queue, int n) {
  SessionContext& c = SessionContext::shared();
  auto credentials = c.credentials();
  Map map{{"sessionId", Value("S-BENCH")},
          {"delta", Value(2.5)},
          {"name", Value("level_done")},
          {"arguments", Value("{\"n\":" + std::to_string(n) + ",\"score\":120}")},
          {"sequence", Value(static_cast<int64_t>(c.nextSequenceNumber()))}};
  queue.push(std::make_shared<ZPEvent>(credentials->apiKey, credentials->apiSecret, map));
}

// Polls `done` every `period`; a count of rows takes the database's lock, so
// a short period would slow down the engine it measures.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit,
             std::chrono::microseconds period = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// App-thread cost of one report; per-call median and 99th percentile.
void BM_ReportCost(benchmark::State& state) {
  App app;
  Queue& queue = *SessionContext::shared().eventQueue();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    report(queue, n++);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (queue.count() >= 20000) {
      state.PauseTiming();
      queue.pullAvailable(1 << 20);
      state.ResumeTiming();
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}
BENCHMARK(BM_ReportCost)->Iterations(200000);

// Rows made durable per second by the event thread (nothing is delivered:
// no service answers, so every row stays).
void BM_DurableRows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    App app;
    setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
    Queue& queue = *SessionContext::shared().eventQueue();
    app.start();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) report(queue, i);
    waitFor([&] { return ZPDB::shared().countEvents() >= count; }, std::chrono::seconds(120));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rows_per_s"] = count / s;
    state.PauseTiming();
    app.engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DurableRows)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef NUVARI_SERVICE_BINARY
// End-to-end: everything durable first, then delivered; until every row is
// gone (delivered and deleted). Arg 1 = batched.
void BM_EndToEnd(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    service::ServiceSettings settings;
    settings.accounts = {{kKey, kSecret}};
    settings.binary = NUVARI_SERVICE_BINARY;
    service::ServiceProcess svc(settings);
    if (!svc.running()) {
      state.SkipWithError("service did not start");
      return;
    }
    App app;
    SessionContext& c = SessionContext::shared();
    Queue& queue = *c.eventQueue();
    // First the identity: one event delivered before the clock starts.
    setApiBaseUrls(svc.mainBase(), svc.alternateBase());
    ZPEventThread& engine = app.start();
    report(queue, -1);
    waitFor([&] { return ZPDB::shared().countEvents() == 0 && engine.apiThread().ledger().everHandedOver() &&
                         engine.apiThread().ledger().recordsInFlight() == 0; },
            std::chrono::seconds(30));
    if (batched) {
      c.setBatchesEvents(true);
      c.setBatchInterval(30);
      engine.setBatchInterval(30);
      engine.setBatchesEvents(true);
      queue.push(std::make_shared<ControlWord>("boot"));
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) report(queue, i);
    if (batched) queue.push(std::make_shared<ControlWord>("flush"));
    const bool ok = waitFor([&] { return queue.count() == 0 && engine.apiThread().ledger().recordsInFlight() == 0 &&
                                         !engine.queuedEvents() && !engine.hasSpilledEvents() &&
                                         ZPDB::shared().countEvents() == 0; },
                            std::chrono::seconds(120), std::chrono::milliseconds(2));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    const service::EventIndexSummary summary = svc.eventIndexSummary();
    state.counters["records_per_s"] = count / s;
    state.counters["arrived"] = static_cast<double>(summary.events);
    state.counters["requests"] = static_cast<double>(summary.requests);
    if (!ok) {
      std::fprintf(stderr, "rows=%lld queue=%llu inflight=%zu queued=%d\n",
                   static_cast<long long>(ZPDB::shared().countEvents()),
                   static_cast<unsigned long long>(queue.count()), engine.apiThread().ledger().recordsInFlight(),
                   engine.queuedEvents() ? 1 : 0);
      state.SkipWithError("not everything was delivered in time");
      return;
    }
    app.engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndToEnd)->Args({0, 2000})->Args({1, 20000})->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// Worst time from a report call returning to its row being committed, with
// reports arriving steadily at about 20,000 per second for two seconds. A
// second, read-only connection watches the highest committed row.
void BM_DurabilityLatency(benchmark::State& state) {
  for (auto _ : state) {
    App app;
    setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
    Queue& queue = *SessionContext::shared().eventQueue();
    app.start();
    report(queue, -1);  // opens the database file
    waitFor([&] { return ZPDB::shared().countEvents() == 1; }, std::chrono::seconds(10));
    sqlite3* watcher = nullptr;
    if (sqlite3_open_v2(ZPDB::shared().filePath(NUVARI_DATABASE_PREFIX).c_str(), &watcher, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
      state.SkipWithError("cannot open the database to watch it");
      return;
    }
    constexpr int kCount = 40000;
    std::vector<std::chrono::steady_clock::time_point> returned(kCount), durable(kCount);
    std::atomic<bool> done{false};
    std::thread watch([&] {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(watcher, "SELECT max(serial) FROM events", -1, &st, nullptr);
      int64_t seen = 1;  // row 1 is the opening report
      while (!done.load() && seen < kCount + 1) {
        int64_t top = seen;
        if (sqlite3_step(st) == SQLITE_ROW) top = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
        const auto t = std::chrono::steady_clock::now();
        for (int64_t r = seen + 1; r <= top && r <= kCount + 1; ++r) durable[r - 2] = t;
        seen = std::max(seen, top);
      }
      sqlite3_finalize(st);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i) {
      // Steady arrival: report i is due at start + i * 50 us.
      const auto due = start + std::chrono::microseconds(50 * i);
      while (std::chrono::steady_clock::now() < due) {
      }
      report(queue, i);
      returned[i] = std::chrono::steady_clock::now();
    }
    waitFor([&] { return ZPDB::shared().countEvents() >= kCount + 1; }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.store(true);
    watch.join();
    sqlite3_close(watcher);
    std::vector<double> ms;
    for (int i = 0; i < kCount; ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(durable[i] - returned[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["worst_ms"] = ms.back();
  }
}
BENCHMARK(BM_DurabilityLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak memory while 100,000 records are reported with the service down;
// the resident size is sampled every 25,000 records to show it is flat.
void BM_PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    App app;
    setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
    Queue& queue = *SessionContext::shared().eventQueue();
    ZPEventThread& engine = app.start();
    state.counters["rss_kb_start"] = static_cast<double>(statusKb("VmRSS:"));
    for (int i = 0; i < 100000; ++i) {
      report(queue, i);
      // Report as fast as the rows become durable, as an app would over time.
      if (i % 1000 == 999) waitFor([&] { return queue.count() < 2000; }, std::chrono::seconds(60));
      if (i % 25000 == 24999) {
        waitFor([&] { return ZPDB::shared().countEvents() >= i + 1; }, std::chrono::seconds(60));
        state.counters["rss_kb_at_" + std::to_string((i + 1) / 1000) + "k"] = static_cast<double>(statusKb("VmRSS:"));
      }
    }
    state.counters["in_memory_records"] = static_cast<double>(engine.recordsInMemory());
    state.counters["peak_rss_kb"] = static_cast<double>(statusKb("VmHWM:"));
  }
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvari

BENCHMARK_MAIN();
