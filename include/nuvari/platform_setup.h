// Settings for running the library on Linux (desktop apps, servers, tests):
// where the app's private files live, which service to talk to, which CA
// bundle to trust, and the two life-cycle calls a Linux app makes itself.
// Call NuvariPlatform::setup() once, before the first call of Nuvari.
#pragma once

#include <string>
#include <vector>

#include "nuvari/export.h"

namespace nuvari {

struct NuvariPlatformSettings {
  // Root of the app's private storage (database, preferences, caches).
  // Empty: $XDG_DATA_HOME (or ~/.local/share) and $XDG_CACHE_HOME, each
  // followed by the bundle id.
  std::string dataRoot;
  // The app's bundle identifier, used when no Info.plist names one.
  std::string bundleId = "com.example.app";
  // An Info.plist (XML or binary) describing the app; optional.
  std::string infoPlistPath;
  // A CA bundle to trust for a private service's certificate; empty uses the
  // system's. Peers are always verified.
  std::string caBundle;
  // The service's two API bases, each ending in "/api/v1/"; empty keeps the
  // built-in ones. Plain http is accepted only for loopback addresses.
  //
  // Proxies: HTTPS requests use the proxy named by the environment
  // (https_proxy, ALL_PROXY; NO_PROXY lists hosts to reach directly). The
  // request goes through a CONNECT tunnel, so TLS runs end to end with the
  // service and its certificate is verified as without a proxy. Plain http
  // requests to loopback never use a proxy, whatever the environment says.
  std::string apiBaseUrl;
  std::string alternateApiBaseUrl;
  // Platform seconds per real second (1: real time).
  double timeScale = 1.0;
  // The host name of the service's links; a NuvariConfig's shortLinkHost
  // takes precedence. Empty: "nuvari.link".
  std::string shortLinkHost;
  // Hosts of the app's e-mail-service click-tracking links, used while the
  // NuvariConfig names none.
  std::vector<std::string> espDomains;
};

class NUVARI_EXPORT NuvariPlatform {
 public:
  NuvariPlatform() = delete;

  // Installs the Linux platform with `settings`. Returns false (and changes
  // nothing) once the library has started, or when an API base does not end
  // in "/api/v1/". Does not block; never throws.
  static bool setup(const NuvariPlatformSettings& settings);

  // The app moved to the background / became active again. The library
  // handles them on its main queue; call from any thread. Never blocks.
  static void appDidEnterBackground();
  static void appDidBecomeActive();
};

}  // namespace nuvari
