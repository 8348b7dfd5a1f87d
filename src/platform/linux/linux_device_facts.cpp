/*
 * Answers device questions from local sources: uname, files and environment variables. The
 * constructor copies uname's fields, which need no lock afterwards because nothing else writes
 * them. The vendor identifier is built on first demand under a once flag, while the country and
 * the default-route state are cached behind one mutex, each with its own expiry. The free
 * functions at the end do the parsing and keep no state between calls.
 */
#include "platform/linux/linux_device_facts.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"

namespace nuvari::platform {

namespace {

struct UnameFields {
  std::string release, version, machine;
};

UnameFields readUname() {
  struct utsname u {};
  // On failure the three strings are empty. sysctl() turns an empty field into nullopt, while
  // systemVersion() and unameMachine() return it as it is.
  if (uname(&u) != 0) return {};
  return {u.release, u.version, u.machine};
}

std::optional<std::string> readMachineId(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string id;
  std::getline(in, id);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  // An id made only of zeros is treated like a missing one, which sends identifierForVendor() on
  // to the fallback path.
  if (id.empty() || id.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return id;
}

}  // namespace

LinuxDeviceFacts::LinuxDeviceFacts(LinuxDeviceFactsOptions options) : options_(std::move(options)) {
  UnameFields u = readUname();
  release_ = std::move(u.release);
  version_ = std::move(u.version);
  machine_ = std::move(u.machine);
}

std::optional<std::string> LinuxDeviceFacts::sysctl(const std::string& name) {
  if (name == "hw.machine") return machine_.empty() ? std::nullopt : std::optional(machine_);
  if (name == "kern.osversion") return version_.empty() ? std::nullopt : std::optional(version_);
  return std::nullopt;
}

std::optional<std::string> LinuxDeviceFacts::identifierForVendor() {
  // Whatever the first call finds stands, a missing id included: a file that appears later is not
  // picked up. Callers that arrive meanwhile wait in call_once, so reading vendorId_ afterwards
  // needs no lock.
  std::call_once(vendorOnce_, [this] {
    auto id = readMachineId(options_.machineIdPath);
    if (!id) id = readMachineId(options_.fallbackMachineIdPath);
    if (id) vendorId_ = vendorIdentifierFrom(*id, options_.bundleId);
  });
  return vendorId_;
}

std::optional<std::string> LinuxDeviceFacts::localeCountryCode() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(timedMutex_);
  if (now >= countryUntil_) {
    country_.reset();
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // The first variable with text decides, even when it names no region: LC_ALL=C with
      // LANG=de_CH gives nullopt, not "CH".
      if (value && *value) {
        country_ = countryCodeFromLocale(value);
        break;
      }
    }
    countryUntil_ = now + options_.refreshPeriod;
  }
  return country_;
}

std::optional<uint32_t> LinuxDeviceFacts::reachabilityFlags(const std::string& host) {
  const std::string name = hostOfUrl(host);
  // Loopback needs no route, so it is answered before the lock and the route files.
  if (!name.empty() && isLoopbackHost(name)) return kReachable;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(timedMutex_);
  if (now >= routesUntil_) {
    defaultRoute_ = routeTableHasDefaultRoute(options_.ipv4RoutePath, false) ||
                    routeTableHasDefaultRoute(options_.ipv6RoutePath, true);
    // The clock is read again so that the period counts from the end of the file reads.
    routesUntil_ = Clock::now() + options_.refreshPeriod;
  }
  return defaultRoute_ ? kReachable : 0u;
}

std::optional<std::string> countryCodeFromLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  const size_t underscore = locale.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view region = locale.substr(underscore + 1);
  region = region.substr(0, region.find_first_of(".@"));
  if (region.empty()) return std::nullopt;
  std::string out;
  for (char c : region) {
    // One character that is neither letter nor digit rejects the whole region; "pt_br.UTF-8"
    // passes and gives "BR".
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string vendorIdentifierFrom(std::string_view machineId, std::string_view bundleId) {
  // The line breaks keep the two ids apart: "ab" with "c" hashes differently from "a" with "bc".
  // Changing this text in any way changes the identifier on every machine.
  std::string material = "nuvari-vendor-id\n";
  material.append(machineId);
  material.push_back('\n');
  material.append(bundleId);
  Sha1Digest d = sha1(material);
  // These two bytes carry the UUID's version and variant bits: 0xAB becomes 0x5B in byte 6, and
  // 0xFF becomes 0xBF in byte 8.
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  // Only the first 16 of SHA-1's 20 bytes are used; 32 digits and 4 hyphens fill the reserved 36.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[d[i] >> 4]);
    s.push_back(hex[d[i] & 0xF]);
  }
  return s;
}

std::string hostOfUrl(std::string_view text) {
  const size_t scheme = text.find("://");
  // Without a scheme no port is removed: "h:80" stays whole, and so does a bare "::1", whose
  // colons would look like a port separator.
  if (scheme == std::string_view::npos) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
      return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
  }
  std::string_view rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Names are compared as text and not resolved. ".localhost" has 10 characters, so the size test
  // demands at least one more before it.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

bool routeTableHasDefaultRoute(const std::string& path, bool ipv6) {
  constexpr unsigned long kUp = 0x0001, kReject = 0x0200;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!ipv6) std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (ipv6) {
      // dest plen src splen next-hop metric refcnt use flags iface
      std::string dest, plen, src, splen, hop, metric, refcnt, use, flags, iface;
      if (!(fields >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> iface))
        continue;
      const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
      // A default entry on lo does not count, since it leads nowhere outside the machine.
      if (dest == std::string(32, '0') && plen == "00" && (f & kUp) && !(f & kReject) && iface != "lo")
        return true;
    } else {
      // iface destination gateway flags refcnt use metric mask ...
      std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
      if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
      const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
      // "eth0 00000000 0101A8C0 0003 0 0 100 00000000" counts: destination and mask are zero, and
      // flags 3 has the up bit without the reject bit.
      if (dest == "00000000" && mask == "00000000" && (f & kUp) && !(f & kReject)) return true;
    }
  }
  return false;
}

}  // namespace nuvari::platform
