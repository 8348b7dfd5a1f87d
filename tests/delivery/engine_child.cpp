// A stand-in app for the durability test: drives the delivery engine
// directly, reports COUNT events numbered from a given ordinal through the
// intake (the journal), as the facade does, as fast as it can, and kills
// itself with SIGKILL the moment the last report returns. It publishes in a
// shared file how many reports returned. With a count of 0 it only delivers
// what earlier runs left and exits once all is sent.
//
// Usage: nuvari_engine_child ROOT MAIN_BASE ALT_BASE FIRST COUNT BATCHED SHARED_FILE
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/zpdb.h"

namespace {

struct Shared {
  std::atomic<int64_t> reported;  // reports of this launch that returned
  std::atomic<int64_t> durable;   // rows counted in the database (last look)
  std::atomic<int64_t> finished;  // 1 when everything was delivered
};

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvari;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s ROOT MAIN ALT FIRST COUNT BATCHED SHARED_FILE\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int64_t first = std::atoll(argv[4]);
  const int64_t count = std::atoll(argv[5]);
  const bool batched = std::string(argv[6]) == "1";
  const int fd = open(argv[7], O_RDWR);
  if (fd < 0) return 3;
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return 3;
  auto* shared = static_cast<Shared*>(mem);

  platform::LinuxSettings settings;
  settings.dataRoot = root;
  settings.timeScale = 100.0;  // retry pauses of 15 s pass in 0.15 s
  platform::install(platform::makeLinuxPlatform(settings));
  if (!setApiBaseUrls(argv[2], argv[3])) return 4;

  const std::string key = "kill-key", secret = "kill-secret";
  ZPDB::initWithKey(key, secret);
  SessionContext& context = SessionContext::shared();
  context.setCredentials(key, secret);
  auto queue = std::make_shared<Queue>();
  context.setEventQueue(queue);
  std::shared_ptr<EventIntake> intake = EventIntake::open(queue, ZPDB::journalDirectory(secret));
  if (!intake->journal()) return 5;
  ZPEventThread::takeUpNumbering(*intake);
  context.setIntake(intake);
  auto session = std::make_shared<ZPSession>(key, secret);
  session->setSessionId(std::string("S-KILL"));
  context.setCurrentSession(session);
  if (batched) {
    context.setBatchesEvents(true);
    context.setBatchInterval(30);
  }
  // Never stopped: the process ends by SIGKILL or by exit below.
  auto* engine = new ZPEventThread(ZPDB::shared());
  if (batched) {
    engine->setBatchInterval(30);
    engine->setBatchesEvents(true);
  }
  engine->start();

  for (int64_t i = 0; i < count; ++i) {
    const int64_t n = first + i;
    Map map{{"sessionId", Value("S-KILL")},
            {"delta", Value(1.0)},
            {"name", Value("kill_probe")},
            {"arguments", Value("{\"n\":" + std::to_string(n) + "}")},
            {"sequence", Value(static_cast<int64_t>(context.nextSequenceNumber()))}};
    intake->push(std::make_shared<ZPEvent>(key, secret, map));
    shared->reported.store(i + 1);
  }
  // Killed at once: whatever the engine is doing (storing, sending, a retry
  // pause, a batch waiting for its interval) is cut short.
  if (count > 0) raise(SIGKILL);
  if (batched) intake->push(std::make_shared<ControlWord>("flush"));
  // Deliver everything (what the journal still holds included), then end.
  for (;;) {
    const int64_t rows = ZPDB::shared().countEvents();
    shared->durable.store(rows);
    if (rows == 0 && queue->count() == 0 && intake->allTaken() && !engine->queuedEvents() &&
        engine->apiThread().ledger().recordsInFlight() == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shared->finished.store(1);
  std::_Exit(0);
}
