// The cost of the facade on the app's calling thread: Nuvari::event with a
// few attributes from 1 and from 8 threads at once (each call timed alone;
// median and 99th percentile reported as counters, in microseconds), and
// Nuvari::start until the first session record is queued. The delivery
// threads run and store every record; the service address is a closed
// loopback port, so nothing is sent and the measure is the app's side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "platform/simulated/simulated_device.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"

namespace {

using namespace nuvari;

std::string makeDir() {
  char pattern[] = "/tmp/nuvari-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "/tmp";
}

// Never destroyed: the library's threads still store the last records while
// the program exits.
std::vector<std::unique_ptr<platform::Platform>>& retired() {
  static auto* platforms = new std::vector<std::unique_ptr<platform::Platform>>();
  return *platforms;
}

// A fresh install on a simulated phone; the facade forgets its state.
void freshInstall(double timeScale) {
  NuvariInternal::resetForTesting();
  platform::LinuxSettings settings;
  settings.dataRoot = makeDir();
  settings.timeScale = timeScale;
  retired().push_back(platform::install(platform::makeSimulatedDevice(settings)));
  setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::mutex gSetupMutex;

void BM_Event(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(gSetupMutex);
    freshInstall(1.0);
    Nuvari::startSession("bench-key", "bench-secret");
    NuvariInternal::drainQueues();
  }
  const Map attributes{{"level", 3}, {"score", 1200}, {"mode", "hard"}};
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Nuvari::event("level_done", attributes);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  state.counters["median_us"] = benchmark::Counter(percentile(micros, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Event)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_Event)->Threads(8)->Iterations(25000)->UseRealTime();

// The same call as an app makes it after Nuvari::start with a default
// configuration (conversion values on: every record captures the revenue
// totals), and Nuvari::adRevenue while the stored remote configuration
// aggregates ad revenue (each report is journaled before the call returns
// and folded on the ad revenue queue).
void timeCalls(benchmark::State& state, const std::function<void()>& call) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  state.counters["median_us"] = benchmark::Counter(percentile(micros, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void startWithConfig(bool aggregateAdRevenue) {
  std::lock_guard<std::mutex> lock(gSetupMutex);
  freshInstall(1.0);
  auto config = NuvariConfig::create("bench-key", "bench-secret");
  if (aggregateAdRevenue) {
    config->setSkAdNetworkEnabled(false);
    NuvariUserDefaultsManager::setObject(NXConfigModel{true, false}.encode(), kPersistedConfigKey);
  }
  Nuvari::start(config);
  NuvariInternal::drainQueues();
}

void BM_EventAfterStart(benchmark::State& state) {
  if (state.thread_index() == 0) startWithConfig(false);
  const Map attributes{{"level", 3}, {"score", 1200}, {"mode", "hard"}};
  timeCalls(state, [&] { Nuvari::event("level_done", attributes); });
}
BENCHMARK(BM_EventAfterStart)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_EventAfterStart)->Threads(8)->Iterations(25000)->UseRealTime();

// The whole of what an app's line costs: the three attributes are built for
// each call, as an app builds them.
void BM_EventBuildingAttributes(benchmark::State& state) {
  if (state.thread_index() == 0) startWithConfig(false);
  timeCalls(state, [] { Nuvari::event("level_done", Map{{"level", 3}, {"score", 1200}, {"mode", "hard"}}); });
}
BENCHMARK(BM_EventBuildingAttributes)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_EventBuildingAttributes)->Threads(8)->Iterations(25000)->UseRealTime();

void BM_AdRevenueAggregated(benchmark::State& state) {
  if (state.thread_index() == 0) startWithConfig(true);
  NuvariAdData data("network", "EUR", 0.0125);
  data.setAdUnitId("banner-1");
  timeCalls(state, [&] { Nuvari::adRevenue(data); });
}
BENCHMARK(BM_AdRevenueAggregated)->Threads(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_AdRevenueAggregated)->Threads(8)->Iterations(5000)->UseRealTime();

void BM_StartToFirstSessionQueued(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    freshInstall(1.0);
    auto config = NuvariConfig::create("bench-key", "bench-secret");
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    Nuvari::start(config);
    // The first session record is pushed by start itself; wait for it in
    // case a platform answers the decision asynchronously.
    while (!SessionContext::shared().currentSession()) {
    }
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    state.PauseTiming();
    NuvariInternal::drainQueues();
    state.ResumeTiming();
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_StartToFirstSessionQueued)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
