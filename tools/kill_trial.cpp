// nuvari-kill-trial: runs an app that links the library as a child process,
// has it report K events, kills it with SIGKILL (at once when the last
// report returns, at a random instant, while the first resolve answer is
// held back, or while the service is down), launches it again on the same
// storage against the stand-in service, lets it deliver, and prints per
// trial what never arrived and what arrived twice: by a token in the events'
// attributes, and (without batching) by event index.
//
//   nuvari-kill-trial [--trials N] [--min-events K] [--max-events K]
//                     [--modes at-once,random,resolve-held,service-down]
//                     [--batching off,on] [--reuse-every N] [--seed S]
//                     [--work-dir DIR] [--quiet] [--evidence]
//
// With --evidence each launch writes the library's diagnostics (every level)
// to a file, and a trial that lost a report, or whose relaunch did not finish,
// leaves its logs, the service's requests and a copy of its install in the
// work directory (which is then kept).
//
// The same program is the app ("--app ROLE ..."); the trial side starts the
// stand-in service itself. Exit status 0 when no trial lost a report and
// every duplicate belongs to a request in flight at its kill or to one of the
// last delivered requests whose rows were not yet deleted (see kDeleteGroup).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "nuvari_service/client.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "storage/zpdb.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "trial-key";
// The API thread deletes the rows of records delivered back to back in groups
// of at most this many (one transaction); see ZPAPIThread.
constexpr size_t kDeleteGroup = 32;
constexpr const char* kSecret = "trial-secret";
constexpr const char* kEventName = "kill_trial";

// Shared between the trial side and the app through a mapped file.
struct Shared {
  std::atomic<int64_t> returned;   // reports whose call has returned
  std::atomic<int64_t> delivered;  // 1 once the delivering app found nothing left
  std::atomic<int64_t> go;         // 1 once the app may report (the first resolve is in flight)
  std::atomic<int64_t> reporting;  // 1 once the app started reporting
};

Shared* mapShared(const std::string& path, bool create) {
  const int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0) | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, 4096) != 0) {
    close(fd);
    return nullptr;
  }
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return mem == MAP_FAILED ? nullptr : static_cast<Shared*>(mem);
}

// ---- the app -----------------------------------------------------------------

// True when nothing the app reported waits anywhere: not in the journal,
// the event queue, the delivery threads' memory or the event database.
bool everythingDelivered() {
  using namespace nuvari;
  std::shared_ptr<Queue> queue = NuvariInternal::eventQueue();
  if (queue && queue->count() > 0) return false;
  std::shared_ptr<EventIntake> intake = SessionContext::shared().intake();
  if (intake && !intake->allTaken()) return false;
  // Taken from the journal but not stored yet: the event thread is between
  // read and checkpoint (the records are in none of the places below).
  if (intake && intake->journal() && !intake->journal()->allCheckpointed()) return false;
  std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
  if (!thread) return false;
  if (thread->queuedEvents() || thread->recordsInMemory() > 0 || thread->hasSpilledEvents()) return false;
  ZPDB& db = thread->database();
  return db.countEvents() == 0 && db.sessions().empty();
}

// ROLE is "report" or "deliver".
int runApp(int argc, char** argv) {
  using namespace nuvari;
  if (argc != 11) {
    std::fprintf(stderr, "app: bad arguments\n");
    return 2;
  }
  const std::string role = argv[2], dataDir = argv[3], mainBase = argv[4], altBase = argv[5];
  const std::string mode = argv[6];
  const int64_t count = std::atoll(argv[7]);
  const bool batching = std::string(argv[8]) == "1";
  const std::string token = argv[9];
  Shared* shared = mapShared(argv[10], false);
  if (!shared) return 3;

  platform::LinuxSettings settings;
  settings.dataRoot = dataDir;
  settings.bundleId = "com.nuvari.killtrial";
  settings.timeScale = 10;  // retry pauses of 15 s pass in 1.5 s
  platform::install(platform::makeLinuxPlatform(settings));
  if (!setApiBaseUrls(mainBase, altBase)) return 4;

  if (batching) Nuvari::setBatchesEvents(true);
  std::shared_ptr<NuvariConfig> config = NuvariConfig::create(kKey, kSecret);
  if (const char* logPath = std::getenv("NUVARI_KILL_TRIAL_LOG")) {
    // Each line reaches the file before the next, so a kill loses at most one.
    static FILE* log = std::fopen(logPath, "a");
    if (log) {
      config->setLogLevel(NuvariLogLevel::Debug);
      config->setLogHandler([](NuvariLogLevel level, const std::string& line) {
        std::fprintf(log, "%s %s\n", nuvariLogLevelName(level), line.c_str());
        std::fflush(log);
      });
    }
  }
  Nuvari::start(config);
  NuvariInternal::drainQueues();  // the session decision is made

  if (role == "report") {
    if (mode == "resolve-held") {
      // Reports begin once the service holds the first resolve answer.
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (shared->go.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const Map base{{"level", 3}, {"mode", "hard"}};
    shared->reporting.store(1, std::memory_order_release);
    for (int64_t i = 0; i < count; ++i) {
      Map attributes = base;
      attributes.set("kt", token);
      attributes.set("n", i);
      Nuvari::event(kEventName, attributes);
      shared->returned.store(i + 1, std::memory_order_release);
    }
    if (mode == "random") {
      // Killed from outside at some instant; meanwhile the library works.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    raise(SIGKILL);  // the instant the last report returned
    return 5;
  }

  // Deliver what earlier launches left, then end.
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  int quiet = 0;
  while (Clock::now() < deadline) {
    quiet = everythingDelivered() ? quiet + 1 : 0;
    if (quiet >= 3) {
      shared->delivered.store(1, std::memory_order_release);
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (batching && quiet == 0) Nuvari::sendAllBatches();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::_Exit(6);
}

// ---- the trial side -------------------------------------------------------------

struct Options {
  int trials = 200;
  int64_t minEvents = 1;
  int64_t maxEvents = 5000;
  std::vector<std::string> modes{"at-once", "random", "resolve-held", "service-down"};
  std::vector<bool> batching{false, true};
  int reuseEvery = 2;  // every second trial reuses the previous install (where the mode allows)
  uint32_t seed = 20261218;
  std::string workDir;
  bool quiet = false;
  bool evidence = false;
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (a == "--evidence") {
      o.evidence = true;
      continue;
    }
    if (a == "--help") return false;
    v = next();
    if (!v) return false;
    if (a == "--trials") {
      o.trials = std::atoi(v);
    } else if (a == "--min-events") {
      o.minEvents = std::atoll(v);
    } else if (a == "--max-events") {
      o.maxEvents = std::atoll(v);
    } else if (a == "--modes") {
      o.modes = splitList(v);
    } else if (a == "--batching") {
      o.batching.clear();
      for (const std::string& b : splitList(v)) o.batching.push_back(b == "on");
    } else if (a == "--reuse-every") {
      o.reuseEvery = std::atoi(v);
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--work-dir") {
      o.workDir = v;
    } else {
      return false;
    }
  }
  for (const std::string& m : o.modes) {
    if (m != "at-once" && m != "random" && m != "resolve-held" && m != "service-down") return false;
  }
  return o.trials > 0 && o.minEvents >= 1 && o.maxEvents >= o.minEvents && !o.modes.empty() &&
         !o.batching.empty();
}

// One launch of the app; returns the wait status, or kills it after `killAfter`.
class AppRun {
 public:
  // `logPath`, when not empty, is where the app writes the library's diagnostics.
  AppRun(const std::string& self, const std::vector<std::string>& args, const std::string& logPath = "") {
    // Everything the child needs is made before the fork (the trial side has threads).
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "NUVARI_KILL_TRIAL_LOG=", 22) != 0) envp.push_back(*e);
    }
    const std::string logEntry = "NUVARI_KILL_TRIAL_LOG=" + logPath;
    if (!logPath.empty()) envp.push_back(const_cast<char*>(logEntry.c_str()));
    envp.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the trial side
      execve(self.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The wait status; -1 when the limit passed (then it is killed).
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
};

struct TrialResult {
  int64_t reported = 0;
  int64_t arrivedDistinct = 0;
  int64_t lost = 0;
  int64_t duplicated = 0;
  int64_t duplicatedOutsideInFlight = 0;
  int64_t inFlight = 0;          // reports first sent in a request in flight at the kill
  int64_t indexDuplicates = -1;  // -1: not judged (batched: members carry no index)
  int64_t indexGaps = -1;
  bool delivered = false;
};

std::string tokenOf(const json& event) {
  const json& args = event.contains("arguments") ? event["arguments"] : json();
  return args.is_object() && args.contains("kt") && args["kt"].is_string() ? args["kt"].get<std::string>()
                                                                           : "";
}

int64_t ordinalOf(const json& event) {
  const json& args = event["arguments"];
  return args.contains("n") && args["n"].is_number_integer() ? args["n"].get<int64_t>() : -1;
}

int64_t maxRequestId(const nuvari::service::ServiceProcess& svc) {
  int64_t top = 0;
  for (const json& r : svc.requests()) top = std::max<int64_t>(top, r.value("id", int64_t{0}));
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--app") return runApp(argc, argv);

  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(
        "usage: nuvari-kill-trial [--trials N] [--min-events K] [--max-events K]\n"
        "         [--modes at-once,random,resolve-held,service-down] [--batching off,on]\n"
        "         [--reuse-every N] [--seed S] [--work-dir DIR] [--quiet] [--evidence]\n",
        stderr);
    return 2;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bool ownWorkDir = false;
  bool keepWorkDir = false;  // a trial left its evidence there
  if (o.workDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-kill-trial-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    o.workDir = pattern;
    ownWorkDir = true;
  }
  std::filesystem::create_directories(o.workDir);
  const std::string sharedPath = o.workDir + "/shared";
  Shared* shared = mapShared(sharedPath, true);
  if (!shared) return 1;

  nuvari::service::ServiceSettings settings;
  settings.accounts = {{kKey, kSecret}};
  nuvari::service::ServiceProcess svc(settings);
  if (!svc.running()) {
    std::fprintf(stderr, "nuvari-kill-trial: the stand-in service did not start: %s\n", svc.error().c_str());
    return 1;
  }
  const std::string downBase = "http://127.0.0.1:9/api/v1/";

  std::mt19937 random(o.seed);
  std::printf("trial mode         batch install  events reported   lost  dup  in-flight idx-dup idx-gap\n");
  int64_t totalReported = 0, totalLost = 0, totalDup = 0, totalStray = 0, undelivered = 0;
  int64_t minK = INT64_MAX, maxK = 0;
  std::map<std::string, int> perMode;
  int trialsBatched = 0, trialsFresh = 0;
  std::string install;
  int installNumber = 0;
  for (int t = 0; t < o.trials; ++t) {
    const std::string mode = o.modes[static_cast<size_t>(t) % o.modes.size()];
    const bool batching = o.batching[static_cast<size_t>(t / o.modes.size()) % o.batching.size()];
    // Log-uniform between the bounds, with both ends reached now and then.
    const double lo = std::log(static_cast<double>(o.minEvents)),
                 hi = std::log(static_cast<double>(o.maxEvents) + 1);
    int64_t k = static_cast<int64_t>(std::exp(std::uniform_real_distribution<double>(lo, hi)(random)));
    if (t % 25 == 0) k = o.minEvents;
    if (t % 25 == 12) k = o.maxEvents;
    k = std::clamp(k, o.minEvents, o.maxEvents);
    // A held first resolve only happens on a fresh install.
    const bool fresh =
        install.empty() || mode == "resolve-held" || o.reuseEvery <= 0 || t % o.reuseEvery == 0;
    if (fresh) {
      install = o.workDir + "/install-" + std::to_string(++installNumber);
      std::filesystem::create_directories(install);
      ++trialsFresh;
    }
    minK = std::min(minK, k);
    maxK = std::max(maxK, k);
    ++perMode[mode];
    trialsBatched += batching ? 1 : 0;

    svc.reset();
    if (mode == "resolve-held") svc.script("resolve", {{"delay_ms", 20000}});
    const std::string token = "t" + std::to_string(t);
    const std::string reportLog = o.evidence ? o.workDir + "/launch-report.log" : "";
    const std::string deliverLog = o.evidence ? o.workDir + "/launch-deliver.log" : "";
    if (o.evidence) {
      std::error_code ec;
      std::filesystem::remove(reportLog, ec);
      std::filesystem::remove(deliverLog, ec);
    }
    shared->returned.store(0);
    shared->delivered.store(0);
    shared->go.store(0);
    shared->reporting.store(0);
    const bool down = mode == "service-down";
    {
      AppRun app(self,
                 {"--app", "report", install, down ? downBase : svc.mainBase(),
                  down ? downBase : svc.alternateBase(), mode, std::to_string(k), batching ? "1" : "0", token,
                  sharedPath},
                 reportLog);
      if (mode == "resolve-held") {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (svc.requests("resolve").empty() && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shared->go.store(1, std::memory_order_release);
      }
      if (mode == "random") {
        // Anywhere from the first report to well after the last one, while
        // the library stores and sends.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (shared->reporting.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int64_t spanUs = 100'000 + k * 10;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, spanUs)(random)));
        app.kill();
      }
      app.wait(std::chrono::seconds(120));
    }
    const int64_t reported = shared->returned.load();
    // Requests of the killed launch end here (let any last bytes arrive).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t boundary = maxRequestId(svc);
    {
      AppRun app(self,
                 {"--app", "deliver", install, svc.mainBase(), svc.alternateBase(), mode, "0",
                  batching ? "1" : "0", token, sharedPath},
                 deliverLog);
      app.wait(std::chrono::seconds(200));
    }

    TrialResult r;
    r.reported = reported;
    r.delivered = shared->delivered.load() == 1;
    // A request of the killed launch that was sent but not finished when it
    // died (the last one of its endpoint) may go out again: only its reports
    // may arrive twice.
    const json requests = svc.requests();
    // Per endpoint, the accepted requests of the killed launch in order: the
    // last may have been answered after the kill (in flight); the ones before
    // it were answered, but the library deletes delivered rows in groups of up
    // to kDeleteGroup, so a kill before that delete sends them again.
    std::map<std::string, std::vector<int64_t>> acceptedOfEndpoint;
    for (const json& req : requests) {
      const int64_t id = req.value("id", int64_t{0});
      if (id > boundary || req.value("verdict", "") != "accepted") continue;
      acceptedOfEndpoint[req.value("endpoint", "")].push_back(id);
    }
    std::set<int64_t> inFlightRequests, deletePendingRequests;
    for (auto& [endpoint, ids] : acceptedOfEndpoint) {
      std::sort(ids.begin(), ids.end());
      inFlightRequests.insert(ids.back());
      const size_t from = ids.size() - 1 > kDeleteGroup ? ids.size() - 1 - kDeleteGroup : 0;
      for (size_t i = from; i + 1 < ids.size(); ++i) deletePendingRequests.insert(ids[i]);
    }
    auto allowedTwice = [&](int64_t firstRequest) {
      return inFlightRequests.count(firstRequest) > 0 || deletePendingRequests.count(firstRequest) > 0;
    };
    std::map<int64_t, std::vector<int64_t>> arrivalRequests;  // ordinal -> request ids
    for (const json& e : svc.events(kEventName)) {
      if (tokenOf(e) == token) arrivalRequests[ordinalOf(e)].push_back(e.value("request_id", int64_t{0}));
    }
    for (const auto& [n, ids] : arrivalRequests) {
      if (inFlightRequests.count(*std::min_element(ids.begin(), ids.end()))) ++r.inFlight;
    }
    for (int64_t n = 0; n < reported; ++n) r.lost += arrivalRequests.count(n) ? 0 : 1;
    for (auto& [n, ids] : arrivalRequests) {
      r.arrivedDistinct += 1;
      if (ids.size() < 2) continue;
      r.duplicated += static_cast<int64_t>(ids.size()) - 1;
      if (!allowedTwice(*std::min_element(ids.begin(), ids.end()))) {
        r.duplicatedOutsideInFlight += static_cast<int64_t>(ids.size()) - 1;
      }
    }
    if (!batching) {
      // Every request of the install carries the next event index (batch
      // members carry none of their own, so batching is not judged here):
      // an index that never arrived is a gap, one that arrived twice must
      // belong to a request in flight at the kill or one whose rows were not
      // deleted yet.
      std::map<int64_t, std::vector<int64_t>> indexRequests;
      for (const json& req : requests) {
        if (req.value("verdict", "") != "accepted" || !req.contains("event_index")) continue;
        // These show the counter as it stands and take no index of their own.
        const std::string endpoint = req.value("endpoint", "");
        if (endpoint == "config" || endpoint == "resolve") continue;
        const json& v = req["event_index"];
        int64_t index = -1;
        if (v.is_number_integer()) {
          index = v.get<int64_t>();
        } else if (v.is_string() && !v.get<std::string>().empty() &&
                   std::isdigit(static_cast<unsigned char>(v.get<std::string>()[0]))) {
          index = std::atoll(v.get<std::string>().c_str());
        }
        if (index >= 0) indexRequests[index].push_back(req.value("id", int64_t{0}));
      }
      r.indexDuplicates = 0;
      r.indexGaps = 0;
      for (auto& [index, ids] : indexRequests) {
        if (ids.size() < 2) continue;
        r.indexDuplicates += static_cast<int64_t>(ids.size()) - 1;
        if (!allowedTwice(*std::min_element(ids.begin(), ids.end()))) {
          r.duplicatedOutsideInFlight += static_cast<int64_t>(ids.size()) - 1;
        }
      }
      if (!indexRequests.empty()) {
        const int64_t span = indexRequests.rbegin()->first - indexRequests.begin()->first + 1;
        r.indexGaps = span - static_cast<int64_t>(indexRequests.size());
      }
    }
    totalReported += r.reported;
    totalLost += r.lost;
    totalDup += r.duplicated;
    totalStray += r.duplicatedOutsideInFlight;
    undelivered += r.delivered ? 0 : 1;
    const bool failed = r.lost > 0 || r.duplicatedOutsideInFlight > 0 || !r.delivered;
    if (failed && o.evidence) {
      // What the trial leaves for a person: both launches' diagnostics, the
      // service's requests and the install as the relaunch left it.
      const std::string prefix = o.workDir + "/trial-" + std::to_string(t);
      std::error_code ec;
      std::filesystem::copy_file(reportLog, prefix + "-report.log", ec);
      std::filesystem::copy_file(deliverLog, prefix + "-deliver.log", ec);
      std::filesystem::copy(install, prefix + "-install", std::filesystem::copy_options::recursive, ec);
      if (FILE* f = std::fopen((prefix + "-requests.json").c_str(), "w")) {
        std::fputs(requests.dump(1).c_str(), f);
        std::fclose(f);
      }
      keepWorkDir = true;
      std::printf("      evidence of trial %d: %s-*\n", t, prefix.c_str());
    }
    if (!o.quiet || failed) {
      std::printf("%5d %-12s %-5s %-7s %7lld %8lld %6lld %4lld %10lld %7s %7s%s\n", t, mode.c_str(),
                  batching ? "on" : "off", fresh ? "fresh" : "reused", static_cast<long long>(k),
                  static_cast<long long>(r.reported), static_cast<long long>(r.lost),
                  static_cast<long long>(r.duplicated), static_cast<long long>(r.inFlight),
                  r.indexDuplicates < 0 ? "-" : std::to_string(r.indexDuplicates).c_str(),
                  r.indexGaps < 0 ? "-" : std::to_string(r.indexGaps).c_str(),
                  r.delivered ? "" : "  (delivery did not finish)");
      std::fflush(stdout);
    }
  }
  std::printf("\n%d trials (", o.trials);
  bool firstMode = true;
  for (const auto& [mode, n] : perMode) {
    std::printf("%s%s %d", firstMode ? "" : ", ", mode.c_str(), n);
    firstMode = false;
  }
  std::printf("; batching on %d, off %d; fresh installs %d, reused %d), K %lld..%lld\n", trialsBatched,
              o.trials - trialsBatched, trialsFresh, o.trials - trialsFresh, static_cast<long long>(minK),
              static_cast<long long>(maxK));
  std::printf(
      "reported %lld, lost %lld, arrived twice %lld (outside a request in flight or awaiting its delete: "
      "%lld), "
      "deliveries unfinished %lld\n",
      static_cast<long long>(totalReported), static_cast<long long>(totalLost),
      static_cast<long long>(totalDup), static_cast<long long>(totalStray),
      static_cast<long long>(undelivered));
  svc.stop();
  munmap(shared, sizeof(Shared));
  if (ownWorkDir && !keepWorkDir) {
    std::error_code ec;
    std::filesystem::remove_all(o.workDir, ec);
  }
  return totalLost == 0 && totalStray == 0 && undelivered == 0 ? 0 : 1;
}
