// The stand-in service's own cost of answering one request, in process and
// without a socket: a request as the HTTP server hands it over (method,
// target, headers, body) goes through routing, verification, decoding,
// recording and the answer's encoding. One signed batch of 56 events (the
// events zlib-compressed and Base64-encoded, as the library sends them),
// one signed single event, and the counters poll of a load test. The
// recorder is reset every few thousand requests (outside the clock), so
// that the kept records stay at the size of a delivery run. The request is
// copied for each iteration, as the server hands over one of its own; the
// copy is timed but not counted in "allocs". The counter
// "allocs" is the number of heap allocations per request.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"
#include "nuvari_service/client.h"
#include "service.h"

// Every heap allocation of the program is counted.
#include "allocation_counter.h"

namespace {

using nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;
using nuvari::service::MeasurementService;

constexpr const char* kKey = "sdk-key-1234567890";
constexpr const char* kSecret = "account-secret-0123456789abcdef";
constexpr int kResetEvery = 2000;

std::unique_ptr<MeasurementService> makeService() {
  nuvari::service::ServiceOptions options;
  nuvari::service::Account account;
  account.key = kKey;
  account.secret = kSecret;
  options.accounts.push_back(account);
  return std::make_unique<MeasurementService>(std::move(options));
}

// The query parameters an app sends with an event request.
Params eventQuery(const std::string& name, int index) {
  return {{"p", "iOS"},
          {"rt", "plist"},
          {"s", "1714559000.00"},
          {"t", "1714560000.25"},
          {"a", kKey},
          {"k", "IDFV"},
          {"u", "5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13"},
          {"nuvari_install_id", "9D3F1C2A-0000-4000-8000-0123456789AB"},
          {"n", name},
          {"seq", std::to_string(1000 + index)},
          {"sdk", "12.4.2"},
          {"event_index", std::to_string(index)},
          {"device_type", "phone"},
          {"c", "wifi"},
          {"mo", "iPhone15,2"},
          {"v", "17.2"},
          {"av", "1.0.7"},
          {"country_code", "US"},
          {"lag", "0"},
          {"install_time", "1714000000"}};
}

std::string eventArguments(int i) {
  return json{{"n", i}, {"score", 120}, {"mode", "hard"}}.dump();
}

httplib::Request makeRequest(const Params& query, const Params& body) {
  httplib::Request req;
  req.method = "POST";
  req.version = "HTTP/1.1";
  req.target = "/alt/api/v1/event?" + nuvari::service::signedQuery(query, kSecret);
  req.path = "/alt/api/v1/event";
  req.remote_addr = "127.0.0.1";
  req.remote_port = 40000;
  req.local_addr = "127.0.0.1";
  req.local_port = 8080;
  req.headers.emplace("Host", "127.0.0.1:8080");
  req.headers.emplace("Accept", "*/*");
  req.headers.emplace("Content-Type", "application/json");
  req.body = nuvari::service::signedBody(body, kSecret);
  req.headers.emplace("Content-Length", std::to_string(req.body.size()));
  return req;
}

httplib::Request batchRequest(int events) {
  json entries = json::array();
  for (int i = 0; i < events; ++i) {
    entries.push_back(json{{"s", "1714559000.00"},
                           {"n", nuvari::service::urlEncode("level_done")},
                           {"e", nuvari::service::urlEncode(eventArguments(i))},
                           {"t", 1714560000.25 + i},
                           {"lag", 0.5}});
  }
  return makeRequest(eventQuery("__batchevent__", 77),
                     {{"global_properties", R"({"plan":"gold","region":"eu-west"})"},
                      {"e", nuvari::service::batchEventsText(entries, false)}});
}

httplib::Request singleRequest() {
  return makeRequest(eventQuery("level_done", 42), {{"global_properties", R"({"plan":"gold","region":"eu-west"})"},
                                                    {"e", eventArguments(7)}});
}

httplib::Request controlRequest(const std::string& method, const std::string& name) {
  httplib::Request req;
  req.method = method;
  req.version = "HTTP/1.1";
  req.target = "/control/" + name;
  req.path = req.target;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("Host", "127.0.0.1:8080");
  return req;
}

// Answers req once per iteration; every answer must be a 200.
void run(benchmark::State& state, const httplib::Request& req, double eventsPerRequest) {
  auto service = makeService();
  const httplib::Request reset = controlRequest("POST", "reset");
  int sinceReset = 0;
  int64_t failures = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    if (++sinceReset == kResetEvery) {
      state.PauseTiming();
      httplib::Response res;
      nuvari::service::HttpExchange exchange;
      service->route(const_cast<httplib::Request&>(reset), res, exchange);
      // The allocator merges the freed records' small blocks on the next
      // large allocation: done here, so that the clock sees the request path
      // only (a delivery run frees no records).
      std::free(std::malloc(64 * 1024));
      sinceReset = 0;
      state.ResumeTiming();
    }
    httplib::Request copy = req;  // the server hands over a request of its own
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    httplib::Response res;
    nuvari::service::HttpExchange exchange;
    service->route(copy, res, exchange);
    if (res.status != 200 || res.body.empty()) ++failures;
    benchmark::DoNotOptimize(res.body.data());
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["events/s"] =
      benchmark::Counter(eventsPerRequest * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ServiceBatchRequest56(benchmark::State& state) { run(state, batchRequest(56), 56); }
BENCHMARK(BM_ServiceBatchRequest56)->Unit(benchmark::kMicrosecond);

void BM_ServiceSingleEventRequest(benchmark::State& state) { run(state, singleRequest(), 1); }
BENCHMARK(BM_ServiceSingleEventRequest)->Unit(benchmark::kMicrosecond);

// The counters poll of a load test, with a delivery run's records kept.
void BM_ServiceCountersPoll(benchmark::State& state) {
  auto service = makeService();
  httplib::Request batch = batchRequest(56);
  for (int i = 0; i < 1000; ++i) {
    httplib::Request copy = batch;
    httplib::Response res;
    nuvari::service::HttpExchange exchange;
    service->route(copy, res, exchange);
  }
  const httplib::Request counters = controlRequest("GET", "counters");
  int64_t failures = 0;
  for (auto _ : state) {
    httplib::Request copy = counters;
    httplib::Response res;
    nuvari::service::HttpExchange exchange;
    service->route(copy, res, exchange);
    if (res.status != 200) ++failures;
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ServiceCountersPoll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
