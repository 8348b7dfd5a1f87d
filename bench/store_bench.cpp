// Purchases and the web-view bridge on the app's thread: Nuvari::iapComplete
// (the purchase checked, kept in the purchase ledger on the device, a product
// request started; with and without the store answering) and Nuvari::processJSRequestWK on an event URL with three
// arguments (parsed, reported, reply run), each call timed alone on a fresh
// install of the simulated phone whose session has started; median and 99th
// percentile as counters, in microseconds. The delivery threads run; the
// service address is a closed loopback port. Plus the bridge URL parser alone,
// on that URL and on a hostile one with 100,000 query items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "facade/bridge_url.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "platform/simulated/simulated_device.h"
#include "platform/simulated/simulated_web_view.h"
#include "requests/api_prefix.h"

namespace {

using namespace nuvari;

std::string makeDir() {
  char pattern[] = "/tmp/nuvari-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "/tmp";
}

std::vector<std::unique_ptr<platform::Platform>>& retired() {
  static std::vector<std::unique_ptr<platform::Platform>> platforms;
  return platforms;
}

// A fresh install whose session has started; the store knows one product.
std::shared_ptr<platform::SimulatedDevice> startedInstall() {
  NuvariInternal::resetForTesting();
  platform::LinuxSettings settings;
  settings.dataRoot = makeDir();
  std::shared_ptr<platform::SimulatedDevice> device;
  retired().push_back(platform::install(platform::makeSimulatedDevice(settings, {}, &device)));
  setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  device->store()->addProduct({"gems", "Gems", 0.99, "USD"});
  Nuvari::startSession("bench-key", "bench-secret");
  NuvariInternal::drainQueues();
  return device;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

template <class Call>
void timeEachCall(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  int64_t i = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    call(i++);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.SetItemsProcessed(state.iterations());
}

// Argument 1: the store answers product requests (each answer reports the
// purchases it completes, on the main queue, while the app keeps calling);
// 0: it has none, so only the call itself is measured.
void BM_IapComplete(benchmark::State& state) {
  startedInstall()->store()->setProductRequestsAvailable(state.range(0) != 0);
  NuvariStoreTransaction t;
  t.state = NuvariTransactionState::Purchased;
  t.transactionDate = 1'700'000'000.0;
  t.transactionReceipt = std::string(2048, 'r');  // receipts are a few kilobytes
  t.payment = NuvariStorePayment{"gems", 1};
  const List attributes{3, "level", "shop", "where"};
  timeEachCall(state, [&](int64_t i) {
    t.transactionIdentifier = std::to_string(1'000'000'000 + i);
    Nuvari::iapComplete(t, attributes);
  });
  NuvariInternal::drainQueues();
}
BENCHMARK(BM_IapComplete)->Arg(1)->Arg(0)->Iterations(5000)->UseRealTime();

const std::string kEventUrl = "nuvari://event/level_done?level=3&_rand_=0.5&mode=hard%20mode&score=1200";

void BM_ProcessJSRequest(benchmark::State& state) {
  startedInstall();
  platform::RecordingWebView webView;
  timeEachCall(state, [&](int64_t i) {
    Nuvari::processJSRequestWK(&webView, kEventUrl);
    if ((i & 1023) == 0) webView.takeScripts();
  });
}
BENCHMARK(BM_ProcessJSRequest)->Iterations(50000)->UseRealTime();

void BM_ParseBridgeUrl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(facade::parseBridgeUrl(kEventUrl));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBridgeUrl);

void BM_ParseHostileBridgeUrl(benchmark::State& state) {
  std::string url = "nuvari://event/many?";
  for (int i = 0; i < 100'000; ++i) url += "k" + std::to_string(i) + "=v&";
  for (auto _ : state) benchmark::DoNotOptimize(facade::parseBridgeUrl(url));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_ParseHostileBridgeUrl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
