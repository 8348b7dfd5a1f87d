// The Linux platform: real files, HTTP over libcurl, the wall clock (or a
// scaled one), device facts from the system. Services that only a phone has
// (tracking authorisation, attribution token, web view, pasteboard) are
// absent, as on a device that lacks them.
#pragma once

#include <memory>
#include <string>

#include "nuvari/value.h"
#include "platform/platform.h"

namespace nuvari::platform {

struct LinuxSettings {
  // The app's bundle identifier, when no information dictionary names one.
  std::string bundleId = "com.example.app";
  // Root of the app's private storage. Empty: $XDG_DATA_HOME (or
  // ~/.local/share) for data and $XDG_CACHE_HOME (or ~/.cache) for caches,
  // each followed by the bundle id.
  std::string dataRoot;
  // An Info.plist to read the information dictionary from (XML or binary).
  std::string infoPlistPath;
  // The information dictionary given directly; used when no file is named.
  Map info;
  // CA bundle for a private service's certificate; empty uses the system's.
  std::string caBundle;
  // Platform seconds per real second (0 freezes the clock), and the
  // platform time to start at (negative: the wall clock).
  double timeScale = 1.0;
  double clockStart = -1.0;
};

std::unique_ptr<Platform> makeLinuxPlatform(const LinuxSettings& settings);

}  // namespace nuvari::platform
