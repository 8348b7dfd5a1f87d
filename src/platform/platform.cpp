#include "platform/platform.h"

#include <mutex>

#include "platform/linux/linux_platform.h"

namespace nuvari::platform {

namespace {
std::mutex gInstallMutex;
std::unique_ptr<Platform> gPlatform;
std::atomic<Platform*> gCurrent{nullptr};
}  // namespace

Platform::~Platform() {
  // Queues first: their pending tasks may still use the other services.
  dispatch.reset();
}

Platform& current() {
  if (Platform* p = gCurrent.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(gInstallMutex);
  if (!gPlatform) {
    gPlatform = makeLinuxPlatform(LinuxSettings{});
    gCurrent.store(gPlatform.get(), std::memory_order_release);
  }
  return *gPlatform;
}

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) {
  std::lock_guard<std::mutex> lock(gInstallMutex);
  std::unique_ptr<Platform> old = std::move(gPlatform);
  gPlatform = std::move(platform);
  gCurrent.store(gPlatform.get(), std::memory_order_release);
  return old;
}

}  // namespace nuvari::platform
