// Device facts read from the Linux system: uname, /etc/machine-id, the
// locale environment and the routing tables. Safe from any thread; every
// read is fresh and synchronous (no name lookups over the network).
#pragma once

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
};

// systemVersion is the kernel release (uname -r), which every system has;
// the interface idiom is unknown; "hw.machine" is uname's machine field and
// "kern.osversion" its version (build) text; the identifier for vendor is
// derived from the machine id and the bundle id (stable per machine and
// app, nullopt without a machine id); the country code comes from LC_ALL,
// LC_MESSAGES or LANG. Reachability flags are always readable: the
// reachable bit is set when the host is a loopback address (or
// "localhost") or a default route exists; the cellular bit never is.
class LinuxDeviceFacts final : public DeviceFacts {
 public:
  explicit LinuxDeviceFacts(LinuxDeviceFactsOptions options) : options_(std::move(options)) {}
  std::string systemVersion() override;
  std::optional<int> interfaceIdiom() override { return std::nullopt; }
  std::optional<std::string> sysctl(const std::string& name) override;
  std::string unameMachine() override;
  std::optional<std::string> identifierForVendor() override;
  std::optional<std::string> localeCountryCode() override;
  std::optional<uint32_t> reachabilityFlags(const std::string& host) override;

 private:
  const LinuxDeviceFactsOptions options_;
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
