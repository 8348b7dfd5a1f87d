#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

#include "platform/linux/linux_platform.h"

namespace nuvari::platform {

namespace {
std::mutex gInstallMutex;
std::atomic<Platform*> gCurrent{nullptr};

// At a normal exit, commits the preference writes that still wait for the
// store's flusher (which the platform's destruction used to do).
void commitPreferencesAtExit() {
  try {
    if (Platform* p = gCurrent.load(std::memory_order_acquire); p && p->preferences) {
      p->preferences->standard().sync();
    }
  } catch (...) {
  }
}

// The installed platform is never destroyed at exit: the library's threads
// run until the process ends and may be using it while exit handlers run.
std::unique_ptr<Platform>& installed() {
  static auto* platform = [] {
    std::atexit(commitPreferencesAtExit);
    return new std::unique_ptr<Platform>();
  }();
  return *platform;
}
}  // namespace

Platform::~Platform() {
  // Queues first: their pending tasks may still use the other services.
  dispatch.reset();
}

Platform& current() {
  if (Platform* p = gCurrent.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(gInstallMutex);
  std::unique_ptr<Platform>& platform = installed();
  if (!platform) {
    platform = makeLinuxPlatform(LinuxSettings{});
    gCurrent.store(platform.get(), std::memory_order_release);
  }
  return *platform;
}

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) {
  std::lock_guard<std::mutex> lock(gInstallMutex);
  std::unique_ptr<Platform> old = std::move(installed());
  installed() = std::move(platform);
  gCurrent.store(installed().get(), std::memory_order_release);
  return old;
}

}  // namespace nuvari::platform
