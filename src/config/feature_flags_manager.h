// The feature-flag cache: a map of flags with a version that the session
// start reports, a mark the service sets when the cache needs a refresh, and
// the device-facts parameters that session starts and events carry.
// All operations are class-level and safe from any thread; flags persist in
// the preference store, the device-facts record lives for the process.
#pragma once

#include <string>

#include "nuvari/value.h"

namespace nuvari {

class NuvariFeatureFlagsManager {
 public:
  // Clears the refresh mark; with a map, applies "skadnetwork_enabled" to
  // the configuration (when one exists) and caches the map. Does not block.
  static void setFeatureFlags(const Map* flags);
  // setFeatureFlags() with the cached map (null when none is cached).
  static void useCachedFeatureFlagsConfig();
  // Whether the cache must be refreshed (true when never set).
  static bool isRefreshNeeded();
  static void markRefreshNeeded();
  // The cached "config_version", or "0" when there is none.
  static std::string getFeatureFlagsConfigVersion();
  // A new map with the device-facts identifiers ("c", "ua", "v", "d", "mo",
  // "device_type"), each when switched on and available.
  static Map getRequestParams();
  // Drops the device-facts record; the next getRequestParams() makes a new one.
  static void reset();
};

}  // namespace nuvari
