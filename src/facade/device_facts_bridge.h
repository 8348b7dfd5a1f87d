// The device facts the facade reads, through the device-facts module when
// it is present. Safe from any thread.
#pragma once

#if __has_include("identity/device_facts.h")
#include "identity/device_facts.h"
#else
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace nuvari {
inline constexpr const char* kNuvariSdkVersionNumber = "12.4.2";
}
namespace nuvari::ZpUtils {
inline std::optional<std::string> IDFV() { return platform::current().device->identifierForVendor(); }
inline bool isPlatformVersionAtLeast(int major, int minor = 0) {
  int ma = 0, mi = 0;
  std::sscanf(platform::current().device->systemVersion().c_str(), "%d.%d", &ma, &mi);
  return ma > major || (ma == major && mi >= minor);
}
}  // namespace nuvari::ZpUtils
#endif
