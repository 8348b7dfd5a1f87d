// SkanManager: everything the library does with the platform's ad-network
// attribution framework: registration, the version 3 / version 4 mode
// (decided once per install), validation and application of conversion-value
// updates, the three attribution windows and their locks, the revenue totals
// from which the service computes values, the update counter, the first and
// last call times and the last platform error. All state lives in the
// preference store, so it survives restarts.
//
// Every operation is safe from any thread: one process-wide lock makes each
// update, registration and read-change-write of a stored value one step.
// Platform calls return at once; their completions only store an error code.
// The app's callbacks run on the platform's background queue, never on the
// caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"
#include "platform/ad_network.h"

namespace nuvari {

// Attribution windows by seconds since registration, and the version 3
// update period.
inline constexpr int64_t kSkanWindow1Start = 172800;    // 2 days
inline constexpr int64_t kSkanWindow2Start = 604800;    // 7 days
inline constexpr int64_t kSkanWindowsEnd = 3024000;     // 35 days
inline constexpr int64_t kSkanVersion3Period = 86400;   // 24 hours

class SkanManager {
 public:
  SkanManager() = delete;

  // A configuration was given to start and its skAdNetworkEnabled is on.
  static bool isSkanEnabled();
  // A configuration exists and has manualSkanConversionManagement on.
  static bool isManualManagement();
  static std::string getSkanMode();  // "manual" or "managed"
  // Whether the platform has the framework.
  static bool hasSKAdNetwork();
  static bool isRegisteredAppForAdNetworkAttribution();
  // Registers once per install (a registered install or a device without
  // the framework: nothing); sets both call times to now.
  static void registerAppForAdNetworkAttribution();

  // Version 4 mode: false below platform 16.1 (nothing stored); else the
  // stored mode, or, when none is stored yet, "4" when `coarse` is given
  // and "3" otherwise, stored for good.
  static bool isNewSkanVersion(const std::optional<Value>& coarse);
  // "3", "4" or nullopt while undecided.
  static std::optional<std::string> getResolvedSkanVersion();

  // Whether an update may be applied: conversion values on, fine 0..63,
  // coarse 0..2 when given (numbers or decimal text; anything else fails),
  // platform 14.0 or later, and, unless a coarse value is given on 16.1 or
  // later, a fine value above the stored one. The lock plays no part.
  static bool validateSkanValuesUpdate(const Value& fine, const std::optional<Value>& coarse, bool lockWindow);
  // The one entry for an update: validates, registers an unregistered
  // install, drops the update once the install's windows are over, calls
  // the platform and records the values. Invalid updates are dropped
  // silently (no callback, no error).
  static void updateSkanValuesWith(const Value& fine, const std::optional<Value>& coarse, bool shouldLockWindow);
  // The platform call with its fall-backs, then valuesHasBeenUpdated.
  static void updateSkanState(const Value& fine, const std::optional<Value>& coarse, bool lockWindow);
  // Stores the values of the current window, counts the update, stores the
  // last call time and posts the app's callbacks.
  static void valuesHasBeenUpdated(const Value& fine, const std::optional<Value>& coarse, bool lockWindow);

  // The stored fine value, when there is one.
  static std::optional<int64_t> getConversionValue();
  static int64_t getFirstSkanCallTimestamp();  // 0 when never registered
  static int64_t getLastSkanCallTimestamp();   // 0 when never called
  static int64_t getSkanCounter();
  static void updateSkanCounter();
  // 0, 1 or 2 by the seconds since registration; -1 past the last window
  // (and for an install never registered).
  static int getCurrentSkanWindow();
  // Version 4 mode (`newVersion`): 3024000 s or more since registration.
  // Version 3 mode: 86400 s or more since the last call.
  static bool isSkanWindowOver(bool newVersion);
  // The platform's constant for 0, 1 or 2; nullopt below 16.1, for another
  // value, or when the platform lacks the constant.
  static std::optional<platform::CoarseConversionValue> resolveCoarseValueFrom(const std::optional<Value>& coarse);

  // Revenue totals: currency code -> total (single precision).
  static Map getTotalRevenue(bool admon);
  static Map getTotalRevenueForWindowWithKey(const std::string& key);
  // Adds to the ad or non-ad total of `currency` and, in version 4 mode,
  // to the current window's total. An empty or absent currency adds
  // nothing; an absent amount adds 0.
  static void addToTotalRevenue(std::optional<double> amount, std::optional<std::string> currency, bool admon);

  // The totals a record captures at creation: the two overall maps and
  // each window map that is not empty. Kept in memory (records are made on
  // the app's threads at a high rate) and replaced on every change this
  // process makes.
  static std::shared_ptr<const Map> getRevenueTotalsForPayload();
  // Moves on every change of those totals (never 0): what is derived from
  // them stays valid while it stands still.
  static uint64_t revenueTotalsVersion();
  // Tests: forgets the in-memory totals (a new sandbox has other files).
  static void resetForTesting();

  // The stored window coarse values and locks as decimal text, and
  // "_skerror" when an error is stored: the rows every request carries.
  static Map getSkanConversionValues();

  static void skanUpdateErrorOccured(int64_t code);
  static int64_t getPersistedSkanErrorCode();  // 0 when none
  // Removes the stored error, except code 10, which stays until another
  // error replaces it.
  static void clearSkanError();

  // Applies the conversion values of a service answer in managed mode:
  // "skan_updated_conversion_value" (or "skan_updated_fine_value"),
  // "skan_updated_coarse_value", "skan_updated_lock_window_value".
  // Anything else, or manual mode, changes nothing.
  static void handleSkanValuesFromResponse(const Value& response);
};

namespace ZpUtils {
// The map stored under `key` (an empty one is stored first when none is).
Map getTotalRevenue(std::string_view key);
// Adds `amount` to the entry of `currency` in the map under `key`, in
// single precision; nothing for an empty or null currency or key.
void addToTotalRevenue(std::optional<double> amount, const std::optional<std::string>& currency,
                       std::string_view key);
void handleSkanValuesFromResponse(const Value& response);
}  // namespace ZpUtils

}  // namespace nuvari
