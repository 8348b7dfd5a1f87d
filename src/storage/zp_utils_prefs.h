// ZpUtils accessors of the library's persisted settings (session
// bookkeeping, counters, install id, custom user id, global properties,
// tracking switches) and two process-wide values that are never persisted:
// the wrapper name/version and the configuration record. All functions are
// safe from any thread; every get-and-increment and every copy-change-save
// of the global properties is one atomic step. Values live in the
// preference store (NuvariUserDefaultsManager); none of these blocks on the
// network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari/config.h"
#include "nuvari/value.h"

namespace nuvari::ZpUtils {

// Keys of the settings kept here (stored under the library's prefix).
inline constexpr const char* kLastSessionPauseTimeKey = "lastSessionPauseTime";
inline constexpr const char* kLastSequenceNumberKey = "lastSequenceNumber";
inline constexpr const char* kDeviceTokenKey = "token";
inline constexpr const char* kFirstInstallKey = "isFirstTimeInstall";
inline constexpr const char* kInstallIdKey = "nuvariInstallId";
inline constexpr const char* kEventIndexKey = "eventIndex";
inline constexpr const char* kAdmonEventIndexKey = "admonEventIndex";
inline constexpr const char* kRetryCountPrefix = "pref_retry_count";
inline constexpr const char* kCustomUserIdKey = "custom_user_id";
inline constexpr const char* kGlobalPropertiesKey = "global_properties";
inline constexpr const char* kStopAllTrackingKey = "stop_all_tracking";
inline constexpr const char* kLimitDataSharingKey = "limit_data_sharing";
inline constexpr size_t kMaxGlobalProperties = 5;

// The platform's absolute clock (seconds since 2001) when the app last went
// to the background; 0.0 when never saved.
void setLastSessionPauseTime();
double getLastSessionPauseTime();

// The facade's sequence counter at the last move to the background; 0 when
// never saved.
void setLastSequenceNumber(uint64_t sequenceNumber);
uint64_t getLastSequenceNumber();

// The push token waiting for the next session start, stored as given;
// nullopt when none is stored (or a non-text value is).
void setDeviceToken(const std::string& token);
std::optional<std::string> getDeviceToken();

// isFirstInstall stays true until clearFirstInstall ran, whatever value is
// stored.
void clearFirstInstall();
bool isFirstInstall();

// The install's random id (upper-case UUID text), made and stored on the
// first call; the same text on every later call.
std::string getNuvariInstallId();

// Get-and-increment counters: return the stored value (absent counts as 0)
// and store it plus one, atomically. A fresh install gives 0, 1, 2, ...
int64_t getEventIndex();
// Takes `count` consecutive event indexes in one step and returns the first
// (the counter advances by `count`); as getEventIndex() for a count of 1.
int64_t getEventIndexes(int64_t count);
// Raises the event index counter to `value` when it is lower (one atomic step).
void ensureEventIndexAtLeast(int64_t value);
int64_t getAdmonEventIndex();

// Retry counter of one request, kept under "pref_retry_count-<name>".
// getAndIncrement returns how many earlier attempts were counted.
int64_t getAndIncrementRetryCountForKey(std::string_view name);
// The same, with an absent counter counting as `absent` (attempts counted
// only in memory so far).
int64_t getAndIncrementRetryCountForKey(std::string_view name, int64_t absent);
void saveRetryCount(int64_t count, std::string_view name);
void resetRetryCountForKey(std::string_view name);
std::string generateKeyForRetryCountWithKey(std::string_view name);

// The app's custom user id ("" after the app unset it); nullopt when never
// set.
void setCustomUserId(const std::string& userId);
std::optional<std::string> getCustomUserId();

// The stored global properties (key -> value text, at most 5); an empty
// map when none are stored.
Map getGlobalProperties();
// Stores `map` when it is non-null and has at most 5 entries; a larger map
// is dropped. An empty map clears.
void saveGlobalProperties(const Map* map);
// Stores one property: an existing key takes the new value only when the
// property says overrideExisting (true either way); a new key is added while
// fewer than 5 are stored (true), else nothing changes (false). A null
// property gives false.
bool putGlobalProperty(const NuvariGlobalProperty* property);
// Merges the configuration's properties into the stored ones (each one
// replaces a stored value when overrideExisting or when its key is new);
// when the merge would give more than 5, nothing at all is stored.
void putConfigGlobalProperties(const std::vector<NuvariGlobalProperty>& properties);
// Removes one property; an empty or "null" key, or a key not stored, does
// nothing.
void removeGlobalProperty(std::string_view key);

// The app's switch that stops all tracking; false when never set.
void setStopAllTracking(bool stop);
bool getStopAllTracking();

// The app's data-sharing limit; nullopt until the app first sets it.
void limitDataSharing(bool limit);
std::optional<bool> getLimitDataSharing();

// The name and version of a wrapper framework the app uses (not persisted).
void setWrapperName(std::optional<std::string> name, std::optional<std::string> version);
std::optional<std::string> getWrapperName();
std::optional<std::string> getWrapperVersion();

// The configuration record the app started the library with (not
// persisted); nullptr until then.
void setNuvariConfig(std::shared_ptr<NuvariConfig> config);
std::shared_ptr<NuvariConfig> getNuvariConfig();
// Whether a stored configuration turns conversion values on, read without
// taking a reference to it (every report asks: the configuration's shared
// count would be written by every app thread at once).
bool configEnablesSkAdNetwork();

// Forgets the wrapper name/version and the configuration record.
void resetPrefsForTesting();

}  // namespace nuvari::ZpUtils
