// Device facts read from the Linux system: uname, /etc/machine-id, the
// locale environment and the routing tables. Safe from any thread; reads are
// synchronous (no name lookups over the network). Facts that cannot change
// while the process runs are read once; the locale and the routes at most
// once per refresh period, so that a request costs no system call for them.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_facts.h"

namespace nuvari::platform {

struct LinuxDeviceFactsOptions {
  std::string bundleId;  // mixed into the identifier for vendor
  std::string machineIdPath = "/etc/machine-id";
  std::string fallbackMachineIdPath = "/var/lib/dbus/machine-id";
  std::string ipv4RoutePath = "/proc/net/route";
  std::string ipv6RoutePath = "/proc/net/ipv6_route";
  // How long a read of the locale or the routing tables stands for the
  // current state (0: read at every call).
  std::chrono::milliseconds refreshPeriod{1000};
};

// systemVersion is the kernel release (uname -r), which every system has;
// the interface idiom is unknown; "hw.machine" is uname's machine field and
// "kern.osversion" its version (build) text; the identifier for vendor is
// derived from the machine id and the bundle id (stable per machine and
// app, nullopt without a machine id); the country code comes from LC_ALL,
// LC_MESSAGES or LANG. Reachability flags are always readable: the
// reachable bit is set when the host is a loopback address (or
// "localhost") or a default route exists; the cellular bit never is.
// uname is read at construction and the machine id at the first call that
// needs it; both hold for the life of the object.
class LinuxDeviceFacts final : public DeviceFacts {
 public:
  explicit LinuxDeviceFacts(LinuxDeviceFactsOptions options);
  std::string systemVersion() override { return release_; }
  std::optional<int> interfaceIdiom() override { return std::nullopt; }
  std::optional<std::string> sysctl(const std::string& name) override;
  std::string unameMachine() override { return machine_; }
  std::optional<std::string> identifierForVendor() override;
  std::optional<std::string> localeCountryCode() override;
  std::optional<uint32_t> reachabilityFlags(const std::string& host) override;

 private:
  using Clock = std::chrono::steady_clock;

  const LinuxDeviceFactsOptions options_;
  // uname's fields, fixed at construction.
  std::string release_, version_, machine_;

  std::once_flag vendorOnce_;
  std::optional<std::string> vendorId_;  // written once under vendorOnce_

  std::mutex timedMutex_;
  // The last readings of the locale and the routes, and until when they stand.
  std::optional<std::string> country_;    // guarded by timedMutex_
  Clock::time_point countryUntil_{};      // guarded by timedMutex_
  bool defaultRoute_ = false;             // guarded by timedMutex_
  Clock::time_point routesUntil_{};       // guarded by timedMutex_
};

// The region of a POSIX locale name: "en_US.UTF-8" -> "US", "de_CH@euro" ->
// "CH"; nullopt for "C", "POSIX", empty text or a name without a region.
std::optional<std::string> countryCodeFromLocale(std::string_view locale);

// A name-based UUID (SHA-1, version 5 layout) of `machineId` and `bundleId`
// in upper-case 8-4-4-4-12 text.
std::string vendorIdentifierFrom(std::string_view machineId, std::string_view bundleId);

// The host part of a URL ("https://h:1/p" -> "h", "[::1]" -> "::1"), or the
// text itself when it is no URL.
std::string hostOfUrl(std::string_view urlOrHost);

// Whether `host` is a loopback IP literal or "localhost".
bool isLoopbackHost(std::string_view host);

// Whether a routing table file (the format of /proc/net/route or
// /proc/net/ipv6_route) lists an active default route.
bool routeTableHasDefaultRoute(const std::string& path, bool ipv6);

}  // namespace nuvari::platform
