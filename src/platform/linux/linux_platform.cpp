#include "platform/linux/linux_platform.h"

namespace nuvari::platform {

std::unique_ptr<Platform> makeLinuxPlatform(const LinuxSettings& settings) {
  auto p = std::make_unique<Platform>();
  p->clock = std::make_unique<Clock>(settings.timeScale, settings.clockStart);
  p->dispatch = std::make_unique<Dispatch>(*p->clock);
  return p;
}

}  // namespace nuvari::platform
