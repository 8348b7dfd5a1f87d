// Facts about the device that the platform offers. Each read is synchronous
// and safe from any thread; a fact that cannot be read is nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvari::platform {

// Reachability flag bits, as the platform's reachability service reports them.
inline constexpr uint32_t kReachable = 1u << 1;
inline constexpr uint32_t kIsWWAN = 1u << 18;

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual std::string systemVersion() = 0;  // e.g. "17.2"
  // 0 phone, 1 pad, other values for other idioms; nullopt when the platform
  // cannot tell.
  virtual std::optional<int> interfaceIdiom() = 0;
  // A system-control value by name ("hw.machine", "kern.osversion").
  virtual std::optional<std::string> sysctl(const std::string& name) = 0;
  virtual std::string unameMachine() = 0;
  // The identifier for vendor as UUID text; nullopt when the device has none.
  virtual std::optional<std::string> identifierForVendor() = 0;
  virtual std::optional<std::string> localeCountryCode() = 0;
  // Reachability flags for a host name, or for the all-zero IPv4 address
  // when `host` is empty; nullopt when they cannot be read.
  virtual std::optional<uint32_t> reachabilityFlags(const std::string& host) = 0;
};

}  // namespace nuvari::platform
