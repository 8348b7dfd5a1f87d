#include "config/config_manager.h"

#include <mutex>

namespace nuvari {

namespace {
std::mutex gMutex;
std::unique_ptr<NXConfigManager> gManager;
}  // namespace

void NXConfigManager::createInstance(const std::function<void()>& initHandler) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gManager) gManager = std::make_unique<NXConfigManager>();
  }
  if (initHandler) initHandler();
}

NXConfigManager* NXConfigManager::sharedInstance() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gManager.get();
}

void NXConfigManager::resetSharedInstance() {
  std::lock_guard<std::mutex> lock(gMutex);
  gManager.reset();
}

}  // namespace nuvari
