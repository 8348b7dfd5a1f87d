// Durability: a stand-in app reports a burst of events and is killed with
// SIGKILL the moment the last report returns (while its engine stores and
// sends, during retry pauses after failed exchanges, in the middle of
// batching); the next launch goes on from there and a last one delivers
// what the earlier ones left. Every reported event arrives; the test
// reports how many arrived twice (those of a request in flight at a kill).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "nuvari_service/client.h"
#include "support/sandbox.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

struct Shared {
  std::atomic<int64_t> reported;
  std::atomic<int64_t> durable;
  std::atomic<int64_t> finished;
};

class ChildRun {
 public:
  ChildRun(const std::string& root, const service::ServiceProcess& svc, int64_t first, int64_t count, bool batched,
           const std::string& sharedFile) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string firstText = std::to_string(first), countText = std::to_string(count);
      execl(NUVARI_ENGINE_CHILD, NUVARI_ENGINE_CHILD, root.c_str(), svc.mainBase().c_str(),
            svc.alternateBase().c_str(), firstText.c_str(), countText.c_str(), batched ? "1" : "0",
            sharedFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

TEST(DurabilityKill, EventsReportedBeforeAKillArriveAfterTheRelaunch) {
  service::ServiceSettings settings;
  settings.accounts = {{"kill-key", "kill-secret"}};
#ifdef NUVARI_SERVICE_BINARY
  settings.binary = NUVARI_SERVICE_BINARY;
#endif
  service::ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();
  const std::string root = makeTempDir("nuvari-kill");
  const std::string sharedFile = root + "/shared";
  {
    const int fd = open(sharedFile.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
  }
  const int fd = open(sharedFile.c_str(), O_RDWR);
  auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(shared, MAP_FAILED);

  enum Kind { kSending, kRetrying, kBatching };
  struct Trial {
    Kind kind;
    int64_t count;
  };
  // Bursts of every size in each state of the engine.
  std::vector<Trial> trials;
  for (Kind kind : {kSending, kRetrying, kBatching}) {
    for (int64_t count : {1, 10, 300, 3000}) trials.push_back({kind, count});
  }
  struct Run {
    int64_t first, reported;
  };
  std::vector<Run> runs;
  int64_t next = 0;
  for (const Trial& trial : trials) {
    SCOPED_TRACE(std::to_string(trial.kind) + "/" + std::to_string(trial.count));
    if (trial.kind == kRetrying) {
      ASSERT_TRUE(svc.script(json::array({{{"endpoint", "event"}, {"http_status", 500}, {"action", "garbage"}, {"times", 1}},
                                          {{"endpoint", "event"}, {"action", "drop"}, {"times", 1}}})));
    }
    shared->reported.store(0);
    ChildRun child(root, svc, next, trial.count, trial.kind == kBatching, sharedFile);
    // The child kills itself once its reports returned; the limit only
    // guards against a hang.
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGKILL);
    ASSERT_EQ(shared->reported.load(), trial.count);
    runs.push_back({next, trial.count});
    next += trial.count;
  }
  // Failures scripted for a killed run may still be pending: the last run
  // meets them and retries, as an app after a relaunch would.

  shared->finished.store(0);
  // The last run batches, so that the thousands left over go out quickly;
  // it ends once nothing is left to send (the limit only guards a hang).
  ChildRun last(root, svc, next, 0, true, sharedFile);
  ASSERT_EQ(last.wait(std::chrono::seconds(180)), 0);
  ASSERT_EQ(shared->finished.load(), 1);

  std::map<int64_t, int> arrivals;
  for (const json& e : svc.events("kill_probe")) {
    const json& args = e["arguments"];
    if (args.is_object() && args.contains("n")) ++arrivals[args["n"].get<int64_t>()];
  }
  int64_t lost = 0, reportedTotal = 0, twice = 0;
  for (const Run& run : runs) {
    reportedTotal += run.reported;
    for (int64_t n = run.first; n < run.first + run.reported; ++n) {
      if (!arrivals.count(n)) {
        if (lost == 0) ADD_FAILURE() << "event " << n << " was reported before its kill and never arrived";
        ++lost;
      }
    }
  }
  for (const auto& [n, count] : arrivals) twice += count > 1 ? 1 : 0;
  std::cout << "[ FIGURES  ] runs=" << runs.size() << " reported=" << reportedTotal << " lost=" << lost
            << " arrived_twice=" << twice << "\n";
  EXPECT_GT(reportedTotal, 0);
  EXPECT_EQ(lost, 0);
  munmap(shared, sizeof(Shared));
  close(fd);
  removeTree(root);
}

}  // namespace
}  // namespace nuvari::testing
