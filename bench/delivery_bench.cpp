// Where delivery's limits are, in one run: a bare keep-alive POST loop of
// signed event requests against a minimal HTTP server and against the
// stand-in service, the same requests through the library's own HTTP
// transport, and the library delivering events to the service one per
// request and batched, with the CPU time the app's process spent per
// delivered event. Each figure is measured in 3 rounds; the summary at the
// end gives the medians and the ratios to the bare loop.
//
// The app is this program started again with --app: a fresh process on the
// Linux platform with its own data directory, which starts the library,
// reports one event and, once that arrived, reports the measured events from
// its main thread. The clock runs from the first measured report to the
// moment the service has recorded the last one; the CPU time is the app's
// own (getrusage) over the same span. Every bare request is signed by the
// library's request builder before the clock starts.
//
// Batched, the app reports its events and then calls sendAllBatches, as an
// app does that wants them out. A flush is sent at once while the event
// thread waits for answers; in the thread's idle state (reached when a batch
// deadline or the switch to batching finds nothing buffered) it waits for
// the next batch deadline (30 s) by design. So, before the clock starts, the
// batched app sends one batch of its own (a flushed warm-up event, which may
// wait out that deadline): the measured events then meet the thread as an
// app that batches all along does, and the figure is the cost of delivery,
// not of the deadline.
//
// Options after the benchmark library's own: --one-per-request-events N
// (default 5000), --batched-events N (default 50000), --bare-requests N
// (default 20000), --service PATH (another nuvari-service build, or a
// wrapper that runs it under a profiler).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvari/nuvari.h"
#include "nuvari/platform_setup.h"
#include "nuvari_service/client.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/nuvari_http_request.h"
#include "storage/zp_utils_prefs.h"

namespace {

constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";

size_t gOnePerRequestEvents = 5000;
size_t gBatchedEvents = 50000;
size_t gBareRequests = 20000;
std::string gServiceBinary;

nuvari::service::ServiceSettings serviceSettings() {
  nuvari::service::ServiceSettings settings;
  settings.accounts = {{kKey, kSecret}};
  settings.binary = gServiceBinary;
  settings.startTimeout = std::chrono::milliseconds(60000);
  return settings;
}

// Figures of every round, by name, for the summary.
std::map<std::string, std::vector<double>>& rounds() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

void record(benchmark::State& state, const std::string& figure, const std::string& name, double value) {
  state.counters[name] = value;
  rounds()[figure + "/" + name].push_back(value);
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-delivery-bench-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// ---------------------------------------------------------------- the app

std::string readLine(FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

// CPU time of this process's threads by name (summed over threads that share
// one), from the scheduler's nanosecond counters.
std::map<std::string, double> threadCpuSeconds() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    unsigned long long ns = 0;
    if (FILE* f = std::fopen((task.path() / "comm").c_str(), "r")) {
      name = readLine(f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
      std::fclose(f);
    }
    if (!name.empty()) out[name] += static_cast<double>(ns) / 1e9;
  }
  return out;
}

// The app's side; talks to the parent over standard input and output.
int runApp(const std::string& dataRoot, const std::string& mainBase, const std::string& altBase, bool batched,
           size_t count) {
  using namespace nuvari;
  NuvariPlatformSettings settings;
  settings.dataRoot = dataRoot;
  settings.bundleId = "com.example.bench";
  settings.apiBaseUrl = mainBase;
  settings.alternateApiBaseUrl = altBase;
  if (!NuvariPlatform::setup(settings)) return 2;
  Nuvari::start(NuvariConfig::create(kKey, kSecret));
  // The warm-up event goes alone, batched or not: it waits for the device
  // key, which the measured events then find established.
  Nuvari::event("warm_up");
  if (batched) {
    Nuvari::setBatchesEvents(true);
    Nuvari::event("warm_up_batched");
    Nuvari::sendAllBatches();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (readLine(stdin) != "go") return 3;
  const double t0 = monotonicSeconds();
  const double cpu0 = cpuSeconds();
  const std::map<std::string, double> threads0 = threadCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    Nuvari::event("level_done", {{"n", static_cast<int64_t>(i)}, {"score", 120}, {"mode", "hard"}});
  }
  if (batched) Nuvari::sendAllBatches();
  std::printf("reported %.9f\n", t0);
  std::fflush(stdout);
  if (readLine(stdin) != "done") return 4;
  const double cpu = cpuSeconds() - cpu0;
  std::map<std::string, double> threads = threadCpuSeconds();
  auto spent = [&](const char* name) {
    auto before = threads0.find(name);
    return threads[name] - (before == threads0.end() ? 0.0 : before->second);
  };
  std::printf("cpu %.9f %.9f %.9f\n", cpu, spent("ZPAPIThread"), spent("ZPEventThread"));
  std::fflush(stdout);
  // The library never stops its threads; end without tearing them down.
  std::_Exit(0);
}

// The parent's handle on one app process.
class AppProcess {
 public:
  AppProcess(const std::string& dataRoot, const nuvari::service::ServiceProcess& svc, bool batched,
             size_t count) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    const std::string countText = std::to_string(count);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      const char* argv[] = {"delivery_bench", "--app", dataRoot.c_str(), svc.mainBase().c_str(),
                            svc.alternateBase().c_str(), batched ? "batched" : "single", countText.c_str(),
                            nullptr};
      execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(fromChild[0], "r");
    out_ = fdopen(toChild[1], "w");
  }
  ~AppProcess() {
    if (out_) std::fclose(out_);
    if (in_) std::fclose(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && in_ && out_; }
  std::string read() { return readLine(in_); }
  void write(const char* line) {
    std::fprintf(out_, "%s\n", line);
    std::fflush(out_);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

uint64_t eventsRecorded(const nuvari::service::ServiceProcess& svc) {
  return svc.counters().value("events", uint64_t{0});
}

bool waitForEvents(const nuvari::service::ServiceProcess& svc, uint64_t count, double limitSeconds) {
  const double deadline = monotonicSeconds() + limitSeconds;
  while (eventsRecorded(svc) < count) {
    if (monotonicSeconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void deliver(benchmark::State& state, const std::string& figure, bool batched, size_t count) {
  for (auto _ : state) {
    nuvari::service::ServiceProcess svc(serviceSettings());
    if (!svc.running()) {
      state.SkipWithError("service did not start");
      return;
    }
    const std::string dir = makeTempDir();
    AppProcess app(dir, svc, batched, count);
    if (!app.started() || app.read() != "ready") {
      state.SkipWithError("the app did not start");
      return;
    }
    // The warm-up events (two batched: the batch may wait for its deadline).
    const uint64_t warmUp = batched ? 2 : 1;
    const double warmUpStart = monotonicSeconds();
    if (!waitForEvents(svc, warmUp, 90)) {
      state.SkipWithError("the warm-up events did not arrive");
      return;
    }
    state.counters["warm_up_s"] = monotonicSeconds() - warmUpStart;
    app.write("go");
    const std::string reported = app.read();
    double t0 = 0;
    if (std::sscanf(reported.c_str(), "reported %lf", &t0) != 1) {
      state.SkipWithError("the app did not report");
      return;
    }
    const bool ok = waitForEvents(svc, count + warmUp, 300);
    const double seconds = monotonicSeconds() - t0;
    app.write("done");
    double cpu = 0, apiCpu = 0, eventCpu = 0;
    if (std::sscanf(app.read().c_str(), "cpu %lf %lf %lf", &cpu, &apiCpu, &eventCpu) != 3) cpu = -1;
    if (!ok) {
      state.SkipWithError("not everything arrived in time");
      return;
    }
    // Anything sent twice would show as more arrivals or repeated indexes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const nuvari::service::EventIndexSummary summary = svc.eventIndexSummary();
    record(state, figure, "events_per_s", static_cast<double>(count) / seconds);
    record(state, figure, "cpu_us_per_event", cpu * 1e6 / static_cast<double>(count));
    // How busy each delivery thread was over the span: a thread near 100%
    // is what limits the figure; both well below it leave the wait on the
    // service and the round trips.
    record(state, figure, "api_thread_busy", apiCpu / seconds);
    record(state, figure, "event_thread_busy", eventCpu / seconds);
    state.counters["arrived"] = static_cast<double>(summary.events);
    state.counters["requests"] = static_cast<double>(summary.requests);
    state.counters["repeated_indexes"] = static_cast<double>(summary.duplicates);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void BM_DeliverOnePerRequest(benchmark::State& state) { deliver(state, "one_per_request", false, gOnePerRequestEvents); }
void BM_DeliverBatched(benchmark::State& state) { deliver(state, "batched", true, gBatchedEvents); }

// ------------------------------------------------------------ bare client

struct SignedRequest {
  std::string url;
  std::string body;
};

// Event requests as the library signs them, each with its own index.
std::vector<SignedRequest> signedRequests(const std::string& base, size_t n) {
  static std::unique_ptr<nuvari::platform::Platform> previous = [] {
    nuvari::platform::LinuxSettings settings;
    settings.dataRoot = makeTempDir();
    return nuvari::platform::install(nuvari::platform::makeLinuxPlatform(settings));
  }();
  std::vector<SignedRequest> out;
  for (size_t i = 0; i < n; ++i) {
    nuvari::NuvariHttpRequest r(kSecret);
    const std::pair<const char*, std::string> params[] = {
        {"a", kKey},
        {"av", "1.0"},
        {"i", "com.example.bench"},
        {"lag", "0.01"},
        {"n", "level_done"},
        {"e", R"({"n":)" + std::to_string(i) + R"(,"score":120,"mode":"hard","is_revenue_event":false})"},
        {"p", "iOS"},
        {"rt", "plist"},
        {"s", "5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13"},
        {"t", "2.50"},
        {"k", "IDFV"},
        {"u", "0F6E3C2B-1A2B-4C3D-8E9F-A0B1C2D3E4F5"},
        {"idfv", "0F6E3C2B-1A2B-4C3D-8E9F-A0B1C2D3E4F5"},
        {"seq", std::to_string(i + 1)},
        {"sdk", "Nuvari/12.4.2-KIDS"},
        {"event_index", std::to_string(i)},
        {"global_properties", "{}"},
        {"skan_skadnetwork_enabled", "false"},
        {"c", "wifi"},
        {"v", "6.1.0"},
        {"d", "x86_64"},
        {"mo", "x86_64"},
        {"device_type", "phone"},
    };
    for (const auto& [key, value] : params) r.setObject(value, key);
    nuvari::platform::HttpRequest built = r.buildHttpRequest(base + "event");
    out.push_back({built.url, built.body});
  }
  return out;
}

size_t ignoreBody(char*, size_t size, size_t count, void*) { return size * count; }

// CPU time of the calling thread: the bare client's own cost, which the
// kernel's loopback work on its side is part of, as in the app's figure.
double callingThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one bare loop gave: requests per second and the client's CPU time
// per request.
struct LoopFigures {
  double requestsPerSecond = 0;
  double cpuMicrosPerRequest = 0;
};

// Figures of a loop of `total` requests that started at `t0` and `cpu0`.
LoopFigures loopFigures(size_t total, double t0, double cpu0) {
  const double seconds = monotonicSeconds() - t0;
  const double cpu = callingThreadCpuSeconds() - cpu0;
  return {static_cast<double>(total) / seconds, cpu * 1e6 / static_cast<double>(total)};
}

// Sends `total` requests, cycling through `requests`, over one kept-alive
// connection with libcurl as the library's transport does (same headers,
// gzip accepted); gives its figures, or nullopt when any exchange failed or
// was not answered 200.
std::optional<LoopFigures> curlPostLoop(const std::vector<SignedRequest>& requests, size_t total) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  size_t failures = 0;
  const double t0 = monotonicSeconds();
  const double cpu0 = callingThreadCpuSeconds();
  for (size_t i = 0; i < total; ++i) {
    const SignedRequest& r = requests[i % requests.size()];
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      ++failures;
    }
  }
  const LoopFigures figures = loopFigures(total, t0, cpu0);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (failures > 0) return std::nullopt;
  return figures;
}

// The same with the least a client can do: the request bytes are written
// beforehand, and each answer is read up to the end of its body
// (Content-Length). Shows what the server alone allows.
std::optional<LoopFigures> socketPostLoop(const std::vector<SignedRequest>& requests, size_t total) {
  if (requests.empty()) return std::nullopt;
  const std::string& first = requests.front().url;
  const size_t hostStart = first.find("://") + 3;
  const size_t pathStart = first.find('/', hostStart);
  const std::string hostPort = first.substr(hostStart, pathStart - hostStart);
  const int port = std::atoi(hostPort.c_str() + hostPort.rfind(':') + 1);
  std::vector<std::string> wire;
  for (const SignedRequest& r : requests) {
    wire.push_back("POST " + r.url.substr(r.url.find('/', hostStart)) + " HTTP/1.1\r\nHost: " + hostPort +
                   "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nContent-Type: application/json\r\n"
                   "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string in;
  in.reserve(1 << 16);
  char buf[1 << 14];
  size_t failures = 0;
  bool broken = false;
  const double t0 = monotonicSeconds();
  const double cpu0 = callingThreadCpuSeconds();
  for (size_t i = 0; i < total && !broken; ++i) {
    const std::string& out = wire[i % wire.size()];
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    // Read the status line and headers, then exactly the body.
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        broken = true;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (broken) break;
    if (in.compare(0, 12, "HTTP/1.1 200") != 0) ++failures;
    size_t length = 0;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < headEnd) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    const size_t end = headEnd + 4 + length;
    while (in.size() < end) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        broken = true;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!broken) in.erase(0, end);
  }
  const LoopFigures figures = loopFigures(total, t0, cpu0);
  close(fd);
  if (broken || failures > 0) return std::nullopt;
  return figures;
}

// The same through the library's own HTTP transport (the Linux platform's),
// with the headers the library sends: the exchange the API thread makes for
// each record, without the record's own work.
std::optional<LoopFigures> transportPostLoop(const std::vector<SignedRequest>& requests, size_t total) {
  nuvari::platform::HttpTransport* http = nuvari::platform::current().http.get();
  if (!http) return std::nullopt;
  size_t failures = 0;
  nuvari::platform::HttpRequest request;
  request.headers = {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
  const double t0 = monotonicSeconds();
  const double cpu0 = callingThreadCpuSeconds();
  for (size_t i = 0; i < total; ++i) {
    const SignedRequest& r = requests[i % requests.size()];
    request.url = r.url;
    request.body = r.body;
    const nuvari::platform::HttpResult result = http->send(request);
    if (!result.ok() || result.response->status != 200) ++failures;
  }
  const LoopFigures figures = loopFigures(total, t0, cpu0);
  if (failures > 0) return std::nullopt;
  return figures;
}

void barePost(benchmark::State& state, const std::string& figure, const std::string& base) {
  const std::vector<SignedRequest> requests = signedRequests(base, 256);
  std::optional<LoopFigures> rate;
  const char* client = "";
  switch (state.range(0)) {
    case 0:
      rate = curlPostLoop(requests, gBareRequests);
      client = "_curl";
      break;
    case 1:
      rate = socketPostLoop(requests, gBareRequests);
      client = "_socket";
      break;
    default:
      rate = transportPostLoop(requests, gBareRequests);
      client = "_transport";
      break;
  }
  if (!rate) {
    state.SkipWithError("a request failed or was refused");
    return;
  }
  record(state, figure + client, "requests_per_s", rate->requestsPerSecond);
  record(state, figure + client, "cpu_us_per_request", rate->cpuMicrosPerRequest);
}

// Arg: 0 the libcurl client, 1 the socket client, 2 the library's transport.
void BM_BarePostService(benchmark::State& state) {
  for (auto _ : state) {
    nuvari::service::ServiceProcess svc(serviceSettings());
    if (!svc.running()) {
      state.SkipWithError("service did not start");
      return;
    }
    barePost(state, "bare_service", svc.alternateBase());
  }
}

// A minimal server: reads each POST and answers a fixed small property
// list, with the same connection settings as the stand-in service.
void BM_BarePostMinimalServer(benchmark::State& state) {
  for (auto _ : state) {
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.Post("/alt/api/v1/event", [](const httplib::Request& req, httplib::Response& res) {
      benchmark::DoNotOptimize(req.body.size());
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>status</key>"
          "<string>ok</string></dict></plist>\n",
          "application/x-plist");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    barePost(state, "bare_minimal", "http://127.0.0.1:" + std::to_string(port) + "/alt/api/v1/");
    server.stop();
    serving.join();
  }
}

BENCHMARK(BM_BarePostMinimalServer)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePostService)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverOnePerRequest)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverBatched)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<double> medianOf(const std::string& figure, const std::string& counter) {
  auto it = rounds().find(figure + "/" + counter);
  if (it == rounds().end()) return std::nullopt;
  return median(it->second);
}

void printSummary() {
  const auto minimal = medianOf("bare_minimal_curl", "requests_per_s");
  auto ratio = [&](const std::optional<double>& v) { return v && minimal && *minimal > 0 ? *v / *minimal : 0.0; };
  std::printf("\nDelivery, medians of 3 rounds; ratios to the libcurl loop against the minimal server\n");
  const std::pair<const char*, const char*> bare[] = {
      {"bare_minimal_curl", "bare keep-alive POST loop, minimal server, libcurl "},
      {"bare_minimal_socket", "bare keep-alive POST loop, minimal server, socket  "},
      {"bare_service_curl", "bare keep-alive POST loop, stand-in service, libcurl"},
      {"bare_service_socket", "bare keep-alive POST loop, stand-in service, socket "},
      {"bare_service_transport", "library's HTTP transport loop, stand-in service   "},
  };
  for (const auto& [figure, label] : bare) {
    if (auto v = medianOf(figure, "requests_per_s")) {
      std::printf("  %s %9.0f requests/s  %5.2fx  %7.1f us client CPU per request\n", label, *v, ratio(v),
                  medianOf(figure, "cpu_us_per_request").value_or(0));
    }
  }
  const std::pair<const char*, const char*> library[] = {
      {"one_per_request", "library, one event per request                     "},
      {"batched", "library, batched                                   "},
  };
  for (const auto& [figure, label] : library) {
    if (auto v = medianOf(figure, "events_per_s")) {
      std::printf("  %s %9.0f events/s    %5.2fx  %7.1f us CPU per event  (API thread busy %3.0f%%, "
                  "event thread %3.0f%%)\n",
                  label, *v, ratio(v), medianOf(figure, "cpu_us_per_event").value_or(0),
                  100 * medianOf(figure, "api_thread_busy").value_or(0),
                  100 * medianOf(figure, "event_thread_busy").value_or(0));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--app") == 0) {
    return runApp(argv[2], argv[3], argv[4], std::strcmp(argv[5], "batched") == 0,
                  std::strtoul(argv[6], nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      std::fprintf(stderr, "%s wants a value\n", argv[i]);
      return 2;
    }
    const size_t n = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--service") == 0) gServiceBinary = argv[i + 1];
    else if (std::strcmp(argv[i], "--one-per-request-events") == 0) gOnePerRequestEvents = n;
    else if (std::strcmp(argv[i], "--batched-events") == 0) gBatchedEvents = n;
    else if (std::strcmp(argv[i], "--bare-requests") == 0) gBareRequests = n;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::RunSpecifiedBenchmarks();
  printSummary();
  benchmark::Shutdown();
  return 0;
}
