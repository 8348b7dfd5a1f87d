// The ad-network attribution framework of a phone: registering the app for
// install attribution and updating its conversion values. Only a phone has
// it: the simulated device offers it, Linux does not (Platform::adNetwork is
// null there). Calls may come from any thread and return at once; their
// completions run later on a thread of the platform, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nuvari::platform {

// The framework's coarse conversion values.
enum class CoarseConversionValue { Low, Medium, High };

// Names of the operations, for respondsTo().
inline constexpr const char* kRegisterAppForAdNetworkAttribution = "registerAppForAdNetworkAttribution";
inline constexpr const char* kUpdateConversionValue = "updateConversionValue:";
inline constexpr const char* kUpdatePostbackConversionValue = "updatePostbackConversionValue:completionHandler:";
inline constexpr const char* kUpdatePostbackConversionValueCoarse =
    "updatePostbackConversionValue:coarseValue:lockWindow:completionHandler:";

// A completion: the error code the framework reported, or nullopt.
using AdNetworkCompletion = std::function<void(std::optional<int64_t> errorCode)>;

class AdNetworkFramework {
 public:
  virtual ~AdNetworkFramework() = default;
  // Whether this device's framework answers the named operation.
  virtual bool respondsTo(const std::string& selector) const = 0;
  // The coarse constant of that name ("SKAdNetworkCoarseConversionValueLow",
  // "...Medium", "...High"); nullopt when the device has none.
  virtual std::optional<CoarseConversionValue> coarseConstant(const std::string& name) const = 0;

  virtual void registerAppForAdNetworkAttribution() = 0;
  virtual void updateConversionValue(int64_t fineValue) = 0;
  virtual void updatePostbackConversionValue(int64_t fineValue, AdNetworkCompletion completion) = 0;
  virtual void updatePostbackConversionValue(int64_t fineValue, CoarseConversionValue coarseValue, bool lockWindow,
                                             AdNetworkCompletion completion) = 0;
};

}  // namespace nuvari::platform
