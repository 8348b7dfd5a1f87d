// Building and signing a typical event request (about 30 parameters, with
// event arguments and global properties in the signed body), and the events
// text of a full batch, without the network. Preferences are real files in a temporary data root. The
// counter "allocs" is the number of heap allocations per request.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <string>

#ifdef NUVARI_SERVICE_BINARY
#include "nuvari_service/client.h"
#endif
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/zp_batch_event.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

// Every heap allocation of the program is counted.
#include "allocation_counter.h"

namespace {

using nuvari::NuvariHttpRequest;

// Allocations per iteration of the loop that ran since `before`.
void countAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t n = gAllocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs"] = static_cast<double>(n) / static_cast<double>(state.iterations());
}

void installPlatform() {
  static bool installed = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-bench-XXXXXX").string();
    const char* root = mkdtemp(pattern.data());
    nuvari::platform::LinuxSettings settings;
    settings.dataRoot = root ? root : "/tmp/nuvari-bench";
    nuvari::platform::install(nuvari::platform::makeLinuxPlatform(settings));
    nuvari::ZpUtils::getNuvariInstallId();  // created once, as on a device
    return true;
  }();
  (void)installed;
}

void fillEventRequest(NuvariHttpRequest& r) {
  r.setObject("plist", "rt");
  r.setObject("ios", "i");
  r.setObject("com.example.game", "p");
  r.setObject("IDFV", "k");
  r.setObject("5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13", "u");
  r.setObject("sdk-key-1234567890", "a");
  r.setObject("1714560000.25", "t");
  r.setObject("1714559000.00", "s");
  r.setObject("1000.25", "seq");
  r.setObject("purchase", "n");
  r.setObject("wifi", "c");
  r.setObject("iPhone15,2", "mo");
  r.setObject("17.2", "v");
  r.setObject("12.4.2", "sdk");
  r.setObject("US", "country_code");
  r.setObject("3", "att_authorization_status");
  r.setObject("1", "idfv");
  r.setObject("0", "is_revenue_event");
  r.setObject("42", "event_index");
  r.setObject("1.0.7", "av");
  r.setObject("Example Game", "app_name");
  r.setObject("21C62", "os_build");
  r.setObject("phone", "device_type");
  r.setObject("false", "data_sharing_options");
  r.setObject("0", "lag");
  r.setObject("1714000000", "install_time");
  r.setObject("1714400000", "update_time");
  r.setObject(R"({"level":"12","character":"wizard","score":"4500","is_revenue_event":"false"})", "e");
  r.setObject(R"({"plan":"gold","region":"eu-west"})", "global_properties");
  r.setObject("Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15", "ua");
}

void BM_BuildSignedEventRequest(benchmark::State& state) {
  installPlatform();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    NuvariHttpRequest r("account-secret-0123456789abcdef");
    fillEventRequest(r);
    benchmark::DoNotOptimize(r.buildHttpRequest("https://api.nuvari.io/api/v1/event"));
  }
  countAllocations(state, before);
}
BENCHMARK(BM_BuildSignedEventRequest);

// The same without the two preference reads (install id, stored ndid):
// parameter map, body signature and query signature only.
void BM_SignBodyAndQueryOnly(benchmark::State& state) {
  installPlatform();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    NuvariHttpRequest r("account-secret-0123456789abcdef");
    fillEventRequest(r);
    r.setObject("9D3F1C2A-0000-4000-8000-0123456789AB", "nuvari_install_id");
    auto body = r.buildPostRequestBody();
    benchmark::DoNotOptimize(body);
    // Signing the query is what buildRequestUrl does after the ndid lookup.
    std::string query;
    for (const auto& [key, value] : r.getRequestParams()) {
      if (!query.empty()) query.push_back('&');
      query += nuvari::ZpUtils::createUrlencode(key);
      query.push_back('=');
      query += nuvari::ZpUtils::createUrlencode(*value.string());
    }
    benchmark::DoNotOptimize(nuvari::ZpUtils::getSHA1HexFromString("account-secret-0123456789abcdef?" + query));
  }
  countAllocations(state, before);
}
BENCHMARK(BM_SignBodyAndQueryOnly);

// A batch filled to its budget with typical events, as the event thread
// hands it over.
std::shared_ptr<nuvari::ZPBatchEvent> fullBatch() {
  using nuvari::Map;
  auto batch = std::make_shared<nuvari::ZPBatchEvent>(
      "sdk-key-1234567890", "account-secret-0123456789abcdef",
      Map{{"sessionId", "1714559000.00"}, {"delta", 12.5}, {"name", "__batchevent__"}, {"arguments", "{}"}});
  for (int64_t i = 0;; ++i) {
    auto event = std::make_shared<nuvari::ZPEvent>(
        "sdk-key-1234567890", "account-secret-0123456789abcdef",
        Map{{"sessionId", "1714559000.00"},
            {"delta", 12.5},
            {"name", "level_done"},
            {"arguments", R"({"n":)" + std::to_string(i) + R"(,"score":120,"mode":"hard"})"},
            {"sequence", i}});
    event->setEventIndex(i);
    event->setTimestamp(1714560000.25 + static_cast<double>(i));
    if (!batch->addEvent(event)) break;
  }
  return batch;
}

// The "e" text of a full batch, as the API thread builds it for each batch:
// Arg 0 the whole step (entry list, zlib, Base64, the wrapper), Arg 1 only
// the one-call zlib compression of the entry list at the default level.
// Items are the batch's events, so the time per item is the cost per event.
void BM_BatchEventsParameter(benchmark::State& state) {
  installPlatform();
  const std::shared_ptr<nuvari::ZPBatchEvent> batch = fullBatch();
  const size_t members = batch->events() ? batch->events()->size() : 0;
  const std::string list = nuvari::newZpJSON(nuvari::Value(batch->batchedEvents()));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(batch->eventsParameter());
    } else {
      uLongf size = compressBound(static_cast<uLong>(list.size()));
      std::string compressed(size, '\0');
      const int rc = compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                              reinterpret_cast<const Bytef*>(list.data()), static_cast<uLong>(list.size()));
      if (rc != Z_OK) state.SkipWithError("compress failed");
      benchmark::DoNotOptimize(compressed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * members));
  state.counters["events_per_batch"] = static_cast<double>(members);
  state.counters["list_bytes"] = static_cast<double>(list.size());
}
BENCHMARK(BM_BatchEventsParameter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

#ifdef NUVARI_SERVICE_BINARY
// One signed event exchange with the stand-in service over a kept-alive
// loopback connection: build, sign, send, decode the property-list answer.
void BM_SignedExchangeWithService(benchmark::State& state) {
  installPlatform();
  nuvari::service::ServiceSettings settings;
  settings.accounts = {{"sdk-key-1234567890", "s3cr3t"}};
  settings.binary = NUVARI_SERVICE_BINARY;
  nuvari::service::ServiceProcess svc(settings);
  if (!svc.running()) {
    state.SkipWithError("service did not start");
    return;
  }
  nuvari::setApiBaseUrls(svc.mainBase(), svc.alternateBase());
  const std::string url = svc.alternateBase() + "event";
  int64_t failures = 0;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    NuvariHttpRequest r("s3cr3t");
    fillEventRequest(r);
    std::optional<nuvari::Value> answer = r.sendRequest(url);
    if (!answer) ++failures;
  }
  countAllocations(state, before);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SignedExchangeWithService)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK_MAIN();
