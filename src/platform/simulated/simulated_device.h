// The simulated phone: a platform whose phone-only services (tracking
// authorisation, attribution token, web view, pasteboard, life-cycle
// notifications, device facts) are scripted by a test or by the host.
// Files, HTTP and the clock are the real Linux ones.
#pragma once

#include <memory>

#include "platform/linux/linux_platform.h"

namespace nuvari::platform {

std::unique_ptr<Platform> makeSimulatedDevice(const LinuxSettings& settings);

}  // namespace nuvari::platform
