// The inspector's calls with 100,000 recorded requests (what a page open on a
// long run asks for), and what a live page costs the request path: a signed
// event request with and without the inspector being polled meanwhile.
// The service is the real program on loopback, filled once by 8 senders.
#include <benchmark/benchmark.h>

#ifdef NUVARI_SERVICE_BINARY
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nuvari_service/client.h"

namespace {

using nlohmann::json;
using nuvari::service::ServiceProcess;
using nuvari::service::ServiceSettings;
using nuvari::service::signedBody;
using nuvari::service::signedQuery;

constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";
constexpr int kRecorded = 100000;
constexpr int kInstalls = 200;

std::string pathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// Request i of the fill: mostly single events of 200 installs with growing
// event indexes, every 50th a batch of ten, every 100th refused.
std::pair<std::string, std::string> fillRequest(int i, const std::string& base) {
  const std::string install = "install-" + std::to_string(i % kInstalls);
  const std::string index = std::to_string(i / kInstalls);
  const bool batch = i % 50 == 7;
  std::vector<std::pair<std::string, std::string>> q = {
      {"a", kKey},        {"nuvari_install_id", install}, {"n", batch ? "__batchevent__" : "level_" + std::to_string(i % 40)},
      {"s", "S-" + install}, {"t", "1.5"}, {"lag", "0.1"}, {"rt", "json"}, {"event_index", index}};
  std::string e = "{\"level\":" + std::to_string(i % 40) + ",\"score\":12345}";
  if (batch) {
    json entries = json::array();
    for (int m = 0; m < 10; ++m) {
      entries.push_back(json{{"s", "S-" + install}, {"n", "member_" + std::to_string(m)}, {"e", "{}"}, {"t", 1.0}, {"lag", 0.1}});
    }
    e = nuvari::service::batchEventsText(entries, false);
  }
  const std::string secret = i % 100 == 99 ? "wrong" : kSecret;
  return {base + "event?" + signedQuery(q, secret), signedBody({{"e", e}}, secret)};
}

struct Fixture {
  std::unique_ptr<ServiceProcess> service;
  double fillSeconds = 0;
  double firstLookMs = 0;

  Fixture() {
    ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.accounts = {{kKey, kSecret, false}};
    service = std::make_unique<ServiceProcess>(settings);
    if (!service->running()) {
      std::fprintf(stderr, "service did not start: %s\n", service->error().c_str());
      return;
    }
    const std::string base = pathOf(service->mainBase());
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        httplib::Client cli(service->origin());
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        for (int i; (i = next.fetch_add(1)) < kRecorded;) {
          auto [target, body] = fillRequest(i, base);
          cli.Post(target.c_str(), body, "application/json");
        }
      });
    }
    for (auto& t : senders) t.join();
    fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The inspector copies the records on its first look.
    const auto look = std::chrono::steady_clock::now();
    client().Get("/inspector/api/status");
    firstLookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - look).count();
    std::fprintf(stderr, "filled %d requests in %.1f s; the inspector's first look took %.0f ms\n", kRecorded,
                 fillSeconds, firstLookMs);
  }

  httplib::Client client() const {
    httplib::Client cli(service->origin());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(std::chrono::seconds(60));
    return cli;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void getLoop(benchmark::State& state, const std::function<std::string(int64_t)>& target) {
  Fixture& f = fixture();
  if (!f.service || !f.service->running()) return state.SkipWithError("no service");
  httplib::Client cli = f.client();
  size_t bytes = 0;
  int64_t i = 0;
  for (auto _ : state) {
    auto res = cli.Get(target(i++).c_str());
    if (!res || res->status != 200) return state.SkipWithError("inspector call failed");
    bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["answer_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// What a live page asks every second.
void BM_StatusPoll(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/status"); });
}
// A filter never asked before: one pass over every row.
void BM_StatusNewFilter(benchmark::State& state) {
  getLoop(state, [](int64_t i) { return "/inspector/api/status?name=nothing_" + std::to_string(i); });
}
// A page of 200 rows in the middle of the list (scrolling).
void BM_PageMiddle(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/requests?offset=50000&limit=200"); });
}
// A page of a filtered list (one event name of 40), asked again.
void BM_PageFiltered(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/requests?name=level_7&offset=1000&limit=200"); });
}
// One request in full (the detail pane).
void BM_RequestDetail(benchmark::State& state) {
  getLoop(state, [](int64_t i) { return "/inspector/api/request?id=" + std::to_string(40000 + i % 1000); });
}
void BM_Installs(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/installs"); });
}
// One install's sessions: about 500 requests, 1,400 events.
void BM_InstallSessions(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/install?id=install-7"); });
}
// The download of everything.
void BM_ExportAll(benchmark::State& state) {
  getLoop(state, [](int64_t) { return std::string("/inspector/api/export"); });
}

// The request path: one signed event request (on top of the 100,000),
// with range(0) = 1 while a live page polls status and a page every 100 ms.
void BM_EventRequest(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.service || !f.service->running()) return state.SkipWithError("no service");
  std::atomic<bool> stop{false};
  std::thread page;
  if (state.range(0) == 1) {
    page = std::thread([&] {
      httplib::Client cli = f.client();
      while (!stop.load()) {
        cli.Get("/inspector/api/status");
        cli.Get("/inspector/api/requests?offset=99800&limit=200");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  httplib::Client cli = f.client();
  const std::string base = pathOf(f.service->mainBase());
  int i = kRecorded;
  for (auto _ : state) {
    auto [target, body] = fillRequest(i++, base);
    auto res = cli.Post(target.c_str(), body, "application/json");
    if (!res) return state.SkipWithError("request failed");
  }
  stop.store(true);
  if (page.joinable()) page.join();
  state.SetLabel(state.range(0) == 1 ? "page polling" : "no page");
}

BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusNewFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMiddle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestDetail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Installs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EventRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

#endif

BENCHMARK_MAIN();
