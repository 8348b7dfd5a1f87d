// Resident memory of an app that reports 100,000 events (3 attributes each,
// as fast as it can, through Nuvari::event) while the service cannot be
// reached, with batching off and on: the peak while they are reported and
// stored, then the resident size once the service is back and everything
// was delivered. Each case runs in a fresh process of its own (a fresh
// install), so that its peak is its own; the figures are counters in MB.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "storage/zpdb.h"
#ifdef NUVARI_SERVICE_BINARY
#include "nuvari_service/client.h"
#endif

namespace {

using namespace nuvari;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 100000;

double statusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return static_cast<double>(std::atol(line.c_str() + std::strlen(field))) / 1024.0;
  }
  return -1;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Figures {
  double startMb = 0, storedMb = 0, peakStoredMb = 0, drainedMb = 0, peakMb = 0;
  double reportSeconds = 0, storeSeconds = 0, drainSeconds = 0;
  int ok = 0;
};

// The app: fresh install, service unreachable, 100,000 reports, then the
// service comes back and everything goes out.
Figures runApp(bool batching, const std::string& mainBase, const std::string& altBase) {
  Figures f;
  char pattern[] = "/tmp/nuvari-memory-XXXXXX";
  const char* root = mkdtemp(pattern);
  platform::LinuxSettings settings;
  settings.dataRoot = root ? root : "/tmp";
  settings.timeScale = 100;  // the retry pauses of an unreachable service pass quickly
  platform::install(platform::makeLinuxPlatform(settings));
  setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  if (batching) Nuvari::setBatchesEvents(true);
  Nuvari::start(NuvariConfig::create("memory-key", "memory-secret"));
  NuvariInternal::drainQueues();
  f.startMb = statusMb("VmRSS:");

  const auto t0 = Clock::now();
  for (int i = 0; i < kReports; ++i) {
    Map attributes{{"level", 3}, {"score", 1200 + i}, {"mode", "hard"}};
    Nuvari::event("level_done", attributes);
  }
  f.reportSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
  std::shared_ptr<EventIntake> intake = SessionContext::shared().intake();
  const bool stored = waitFor(
      [&] { return thread && intake && intake->allTaken() && thread->database().countEvents() >= kReports; },
      std::chrono::seconds(300));
  f.storeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.storedMb = statusMb("VmRSS:");
  f.peakStoredMb = statusMb("VmHWM:");

  // The service is back.
  setApiBaseUrls(mainBase, altBase);
  const auto t1 = Clock::now();
  const bool drained = waitFor(
      [&] {
        if (batching) Nuvari::sendAllBatches();
        return thread->database().countEvents() == 0 && !thread->queuedEvents() && thread->recordsInMemory() == 0;
      },
      std::chrono::seconds(600));
  f.drainSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  // The library settles (the event thread goes idle) before the sample.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.drainedMb = statusMb("VmRSS:");
  f.peakMb = statusMb("VmHWM:");
  f.ok = stored && drained ? 1 : 0;
  if (root) {
    std::string cmd = std::string("rm -rf ") + root;
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  return f;
}

void BM_MemoryWith100kQueued(benchmark::State& state) {
#ifdef NUVARI_SERVICE_BINARY
  const bool batching = state.range(0) != 0;
  for (auto _ : state) {
    service::ServiceSettings settings;
    settings.accounts = {{"memory-key", "memory-secret"}};
    settings.binary = NUVARI_SERVICE_BINARY;
    service::ServiceProcess svc(settings);
    if (!svc.running()) {
      state.SkipWithError("service did not start");
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const Figures f = runApp(batching, svc.mainBase(), svc.alternateBase());
      if (write(fds[1], &f, sizeof f) != sizeof f) _exit(2);
      _exit(0);  // the library's threads end with the process
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == sizeof f;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !f.ok) {
      state.SkipWithError("the app did not store or deliver everything in time");
      return;
    }
    state.counters["rss_start_mb"] = f.startMb;
    state.counters["peak_while_queued_mb"] = f.peakStoredMb;
    state.counters["rss_all_stored_mb"] = f.storedMb;
    state.counters["rss_after_drain_mb"] = f.drainedMb;
    state.counters["peak_overall_mb"] = f.peakMb;
    state.counters["report_s"] = f.reportSeconds;
    state.counters["stored_s"] = f.storeSeconds;
    state.counters["drain_s"] = f.drainSeconds;
  }
#else
  state.SkipWithError("built without the stand-in service");
#endif
}
BENCHMARK(BM_MemoryWith100kQueued)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
