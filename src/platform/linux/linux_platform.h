// The Linux platform: real files, HTTP over libcurl, the wall clock (or a
// scaled one), device facts from the system. Services that only a phone has
// (tracking authorisation, attribution token, web view, pasteboard) are
// absent, as on a device that lacks them. Built once by the host or a test;
// the Platform it returns owns every service.
#pragma once

#include <memory>
#include <string>

#include "nuvari/value.h"
#include "platform/platform.h"

namespace nuvari::platform {

struct LinuxSettings {
  // The app's bundle identifier, filled into the information dictionary
  // when that names none. Empty leaves the dictionary as it is.
  std::string bundleId = "com.example.app";
  // Root of the app's private storage. Empty: $XDG_DATA_HOME (or
  // ~/.local/share) for data and $XDG_CACHE_HOME (or ~/.cache) for caches,
  // each followed by the bundle id.
  std::string dataRoot;
  // An Info.plist to read the information dictionary from (XML or binary).
  std::string infoPlistPath;
  // The information dictionary given directly; used when no file is named
  // (or the named file cannot be read).
  Map info;
  // CA bundle for a private service's certificate; empty uses the system's.
  std::string caBundle;
  // Platform seconds per real second (0 freezes the clock), and the
  // platform time to start at (negative: the wall clock).
  double timeScale = 1.0;
  double clockStart = -1.0;
  // Directory of the app-group preference suites, shared by every app and
  // extension that uses the same directory. Empty: dataRoot/"Library/Group
  // Containers", or $XDG_DATA_HOME (or ~/.local/share)/"nuvari-groups".
  std::string groupsDir;
  // The file holding the machine id from which the identifier for vendor is
  // derived; the second is tried when the first cannot be read.
  std::string machineIdPath = "/etc/machine-id";
  std::string fallbackMachineIdPath = "/var/lib/dbus/machine-id";
};

// Builds the app's directories (creating them) and information dictionary.
// Directories that cannot be created are still named; the library's file
// operations then fail softly. Blocks on the file system.
AppEnvironment makeLinuxAppEnvironment(const LinuxSettings& settings);

// Assembles the Linux platform. Never fails; blocks briefly on the file
// system (directories, Info.plist).
std::unique_ptr<Platform> makeLinuxPlatform(const LinuxSettings& settings);

}  // namespace nuvari::platform
