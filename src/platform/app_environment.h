// Where the app keeps its files, and what its bundle says about it.
// Read-only after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "nuvari/value.h"

namespace nuvari::platform {

struct AppEnvironment {
  std::string applicationSupportDir;  // private, durable app data
  std::string cachesDir;              // may be purged by the system
  std::string documentsDir;           // its creation time is the install time
  std::string bundleDir;              // the directory that holds Info.plist
  std::string receiptPath;            // the store receipt file (may not exist)
  Map info;                           // the information dictionary (Info.plist)
};

}  // namespace nuvari::platform
