#include "platform/simulated/simulated_device.h"

namespace nuvari::platform {

std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings) {
  return makeLinuxPlatform(settings);
}

}  // namespace nuvari::platform
