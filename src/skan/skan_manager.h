// Conversion values for the ad-network attribution framework, as far as the
// request records and the facade need them today. Until the conversion-value
// manager is built, conversion values count as switched off: requests say
// "skan_skadnetwork_enabled" = "false" and carry no other "skan_" key.
// All operations are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nuvari/value.h"

namespace nuvari {

class SkanManager {
 public:
  static bool isSkanEnabled();
  static bool isManualManagement();
  static std::string getSkanMode();  // "manual" or "managed"
  static int64_t getFirstSkanCallTimestamp();
  static int64_t getLastSkanCallTimestamp();
  static int64_t getSkanCounter();
  static bool hasSKAdNetwork();
  static Map getSkanConversionValues();
  static std::optional<int64_t> getConversionValue();
  static Map getTotalRevenue(bool admon);
  static Map getTotalRevenueForWindowWithKey(const std::string& key);
  static void addToTotalRevenue(std::optional<double> amount, std::optional<std::string> currency, bool admon);
  static void clearSkanError();
  static void handleSkanValuesFromResponse(const Value& response);
  static bool isRegisteredAppForAdNetworkAttribution();
  static void registerAppForAdNetworkAttribution();
};

}  // namespace nuvari
