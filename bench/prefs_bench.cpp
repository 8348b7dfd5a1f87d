// Preference store costs: a cached read (the app thread reads a few keys
// per reported event), a write, a get-and-increment, the per-record retry
// counter on a fresh key, and an update of an app-group suite (one
// cross-process transaction).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sqlite_kv_store.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace {

// "<prefix><n>", built by appending (GCC 12 misreports "text" + string at -O3).
std::string numbered(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}


using nuvari::Value;
using Prefs = nuvari::NuvariUserDefaultsManager;

// One installed platform with a file store in a temporary directory, shared
// by every benchmark of the run.
struct Installed {
  Installed() : root(nuvari::testing::makeTempDir("nuvari-prefs-bench")) {
    nuvari::platform::LinuxSettings settings;
    settings.dataRoot = root;
    auto p = nuvari::platform::makeLinuxPlatform(settings);
    p->preferences = nuvari::platform::makeFileKeyValueStoreProvider(root + "/prefs", root + "/groups");
    previous = nuvari::platform::install(std::move(p));
  }
  std::string root;
  std::unique_ptr<nuvari::platform::Platform> previous;
};

Installed& installed() {
  static Installed* i = new Installed;  // kept for the whole run
  return *i;
}

nuvari::platform::KeyValueStore& standard() { return installed(), nuvari::platform::current().preferences->standard(); }

void BM_StoreCachedRead(benchmark::State& state) {
  auto& s = standard();
  s.set("nuvari__eventIndex", Value(int64_t{12345}));
  for (auto _ : state) benchmark::DoNotOptimize(s.getInteger("nuvari__eventIndex"));
}
BENCHMARK(BM_StoreCachedRead)->Threads(1)->Threads(4);

void BM_ManagerCachedRead(benchmark::State& state) {
  installed();
  Prefs::setBool(true, "stop_all_tracking");
  for (auto _ : state) benchmark::DoNotOptimize(Prefs::getBool("stop_all_tracking"));
}
BENCHMARK(BM_ManagerCachedRead)->Threads(1)->Threads(4);

void BM_ManagerWrite(benchmark::State& state) {
  installed();
  int64_t i = 0;
  for (auto _ : state) Prefs::setInteger(++i, "lastSequenceNumber");
  Prefs::sync();
}
BENCHMARK(BM_ManagerWrite);

void BM_GetEventIndex(benchmark::State& state) {
  installed();
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::getEventIndex());
  Prefs::sync();
}
BENCHMARK(BM_GetEventIndex)->Threads(1)->Threads(4);

// What one delivered record costs the store: its retry counter is made on a
// fresh key, counted once more, and removed when the record is done.
void BM_RecordRetryCounterLifecycle(benchmark::State& state) {
  installed();
  static std::atomic<int64_t> next{0};
  for (auto _ : state) {
    const std::string name = std::to_string(1.7e9 + static_cast<double>(next.fetch_add(1)) / 1000.0);
    benchmark::DoNotOptimize(nuvari::ZpUtils::getAndIncrementRetryCountForKey(name));
    benchmark::DoNotOptimize(nuvari::ZpUtils::getAndIncrementRetryCountForKey(name));
    nuvari::ZpUtils::resetRetryCountForKey(name);
  }
  Prefs::sync();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRetryCounterLifecycle);

// Retry counters left standing while the service is down: one new key per
// record, never removed, so the file and the key count grow.
void BM_RetryCounterAccumulating(benchmark::State& state) {
  installed();
  static std::atomic<int64_t> next{0};
  for (auto _ : state) {
    const std::string name = numbered("down-", next.fetch_add(1));
    benchmark::DoNotOptimize(nuvari::ZpUtils::getAndIncrementRetryCountForKey(name));
  }
  Prefs::sync();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryCounterAccumulating)->Iterations(100000);

void BM_Sync(benchmark::State& state) {
  installed();
  int64_t i = 0;
  for (auto _ : state) {
    Prefs::setInteger(++i, "eventIndex");
    Prefs::sync();
  }
}
BENCHMARK(BM_Sync);

void BM_SuiteCachedRead(benchmark::State& state) {
  auto& s = (installed(), nuvari::platform::current().preferences->suite("group.bench"));
  s.set("k", Value(1));
  for (auto _ : state) benchmark::DoNotOptimize(s.getInteger("k"));
}
BENCHMARK(BM_SuiteCachedRead);

void BM_SuiteGetAndIncrement(benchmark::State& state) {
  auto& s = (installed(), nuvari::platform::current().preferences->suite("group.bench"));
  for (auto _ : state) {
    s.update("counter", [](std::optional<Value> v) {
      return std::optional<Value>(Value(v ? v->integerValue() + 1 : 1));
    });
  }
}
BENCHMARK(BM_SuiteGetAndIncrement);

}  // namespace

BENCHMARK_MAIN();
