/*
 * Gives the rest of the library typed access to its persisted settings, and holds the wrapper
 * identity and the configuration in process memory. Plain settings go straight to one typed read
 * or write of the preference store. A change that depends on the stored value runs as a callback
 * inside Prefs::update, so no other writer can get between its read and its write; such a callback
 * must not use the store itself, and hands back the current value to leave things as they are. The
 * in-memory values share one reader-writer lock, plus an atomic flag that spares configuration
 * readers the lock until one has been set.
 */
#include "storage/zp_utils_prefs.h"

#include <algorithm>
#include <cctype>

#include "platform/crypto.h"
#include "platform/platform.h"
#include "storage/user_defaults_manager.h"
#include "util/mutex.h"
#include "util/zp_utils_values.h"

namespace nuvari::ZpUtils {

namespace {

using Prefs = NuvariUserDefaultsManager;

// Values that live only in memory, for the process. Never destroyed.
struct ProcessValues {
  SharedMutex mu;  // the configuration is read with every report
  std::atomic<bool> configSet{false};  // a configuration was ever stored (read without the lock)
  std::optional<std::string> wrapperName GUARDED_BY(mu);
  std::optional<std::string> wrapperVersion GUARDED_BY(mu);
  std::shared_ptr<NuvariConfig> config GUARDED_BY(mu);
};

ProcessValues& values() {
  static ProcessValues* v = new ProcessValues;
  return *v;
}

// Atomic get-and-increment of an integer setting (absent counts as 0).
int64_t getAndIncrement(std::string_view key, int64_t by = 1) {
  // Stays 0 if update cannot read the store and skips the callback, in which case nothing is
  // counted. With 7 stored and by = 3, the caller gets 7 and the store holds 10.
  int64_t read = 0;
  Prefs::update(key, [&](std::optional<Value> current) {
    read = current ? current->integerValue() : 0;
    return std::optional<Value>(Value(read + by));
  });
  return read;
}

// A value of another type counts as absent, while an empty string is returned as it is, so callers
// that need real text must test for empty themselves.
std::optional<std::string> storedText(std::string_view key) {
  std::optional<Value> v = Prefs::getObject(key);
  if (v && v->string()) return *v->string();
  return std::nullopt;
}

// A copy of the stored global properties inside an update.
Map propertiesIn(const std::optional<Value>& stored) {
  // Anything but a map reads as an empty one, so the next property added replaces a value of the
  // wrong type.
  if (stored && stored->map()) return *stored->map();
  return Map{};
}

}  // namespace

void setLastSessionPauseTime() {
  Prefs::setDouble(platform::current().clock->absoluteNow(), kLastSessionPauseTimeKey);
}

double getLastSessionPauseTime() { return Prefs::getDouble(kLastSessionPauseTimeKey); }

void setLastSequenceNumber(uint64_t sequenceNumber) {
  // The store holds signed integers; getLastSequenceNumber casts back, which restores the same
  // number even above the signed maximum.
  Prefs::setInteger(static_cast<int64_t>(sequenceNumber), kLastSequenceNumberKey);
}

uint64_t getLastSequenceNumber() { return static_cast<uint64_t>(Prefs::getInteger(kLastSequenceNumberKey)); }

void setDeviceToken(const std::string& token) { Prefs::setObject(Value(token), kDeviceTokenKey); }

std::optional<std::string> getDeviceToken() { return storedText(kDeviceTokenKey); }

void clearFirstInstall() { Prefs::setBool(true, kFirstInstallKey); }

bool isFirstInstall() { return !Prefs::containsKey(kFirstInstallKey); }

std::string getNuvariInstallId() {
  // Every request reads it: once made, it is only read.
  std::optional<std::string> stored = storedText(kInstallIdKey);
  if (stored && !stored->empty()) return *stored;
  std::string id;
  // The id is looked for again inside the atomic step: two threads may both have found none above,
  // and the later one must adopt the first one's id instead of replacing it.
  Prefs::update(kInstallIdKey, [&](std::optional<Value> current) {
    if (current && current->string() && !current->string()->empty()) {
      id = *current->string();
      return current;
    }
    id = platform::newUuid();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::optional<Value>(Value(id));
  });
  // Both paths of the callback fill id, so an empty one shows that update never ran it.
  if (id.empty()) {
    // The store could not be read: hand out the stored text when there is
    // one, else a fresh id (not stored).
    id = storedText(kInstallIdKey).value_or(platform::newUuid());
  }
  return id;
}

int64_t getEventIndex() { return getAndIncrement(kEventIndexKey); }

// With 10 stored, a count of 3 returns 10 and stores 13, so the caller owns 10, 11 and 12. A count
// of zero or less still takes one index.
int64_t getEventIndexes(int64_t count) { return getAndIncrement(kEventIndexKey, std::max<int64_t>(1, count)); }

void ensureEventIndexAtLeast(int64_t value) {
  Prefs::update(kEventIndexKey, [&](std::optional<Value> current) -> std::optional<Value> {
    // Never lowers the counter, so indexes already handed out do not come round again; an absent
    // counter takes the value whatever it is.
    if (current && current->integerValue() >= value) return current;
    return Value(value);
  });
}

int64_t getAdmonEventIndex() { return getAndIncrement(kAdmonEventIndexKey); }

// The retry functions all build their key here, so counting, saving and resetting a name reach the
// same counter.
std::string generateKeyForRetryCountWithKey(std::string_view name) {
  std::string key(kRetryCountPrefix);
  key.push_back('-');
  key.append(name);
  return key;
}

int64_t getAndIncrementRetryCountForKey(std::string_view name) {
  return getAndIncrement(generateKeyForRetryCountWithKey(name));
}

int64_t getAndIncrementRetryCountForKey(std::string_view name, int64_t absent) {
  // With nothing stored and absent = 2, this returns 2 and stores 3; the next call returns 3 and
  // ignores absent.
  int64_t read = absent;
  Prefs::update(generateKeyForRetryCountWithKey(name), [&](std::optional<Value> current) {
    if (current) read = current->integerValue();
    return std::optional<Value>(Value(read + 1));
  });
  return read;
}

void saveRetryCount(int64_t count, std::string_view name) {
  Prefs::setInteger(count, generateKeyForRetryCountWithKey(name));
}

void resetRetryCountForKey(std::string_view name) {
  Prefs::removeObjectForKey(generateKeyForRetryCountWithKey(name));
}

void setCustomUserId(const std::string& userId) { Prefs::setObject(Value(userId), kCustomUserIdKey); }

std::optional<std::string> getCustomUserId() { return storedText(kCustomUserIdKey); }

Map getGlobalProperties() { return propertiesIn(Prefs::getObjectCached(kGlobalPropertiesKey)); }

void saveGlobalProperties(const Map* map) {
  if (!map || map->size() > kMaxGlobalProperties) return;
  Prefs::setObject(Value(*map), kGlobalPropertiesKey);
}

bool putGlobalProperty(const NuvariGlobalProperty* property) {
  if (!property) return false;
  bool stored = false;
  Prefs::update(kGlobalPropertiesKey, [&](std::optional<Value> current) -> std::optional<Value> {
    Map props = propertiesIn(current);
    // Looked up before the limit is checked, so a full map still accepts a new value for a key it
    // has. The pointer leads into the local copy, which is what gets stored.
    if (Value* existing = props.find(property->key())) {
      stored = true;
      if (!property->overrideExisting()) return current;
      *existing = Value(property->value());
      return Value(std::move(props));
    }
    if (props.size() >= kMaxGlobalProperties) return current;
    props.set(property->key(), Value(property->value()));
    stored = true;
    return Value(std::move(props));
  });
  return stored;
}

void putConfigGlobalProperties(const std::vector<NuvariGlobalProperty>& properties) {
  if (properties.empty()) return;
  Prefs::update(kGlobalPropertiesKey, [&](std::optional<Value> current) -> std::optional<Value> {
    Map props = propertiesIn(current);
    for (const NuvariGlobalProperty& p : properties) {
      // Tested against the map as merged so far: when a key is listed twice, the second entry wins
      // only if it overrides.
      if (p.overrideExisting() || !props.contains(p.key())) props.set(p.key(), Value(p.value()));
    }
    // With a to d stored, merging d, e and f gives 6 entries, so the new value of d is dropped
    // too.
    if (props.size() > kMaxGlobalProperties) return current;  // all or nothing
    return Value(std::move(props));
  });
}

void removeGlobalProperty(std::string_view key) {
  if (isEmptyOrNull(key)) return;
  Prefs::update(kGlobalPropertiesKey, [&](std::optional<Value> current) -> std::optional<Value> {
    Map props = propertiesIn(current);
    if (!props.erase(key)) return current;
    return Value(std::move(props));
  });
}

void setStopAllTracking(bool stop) { Prefs::setBool(stop, kStopAllTrackingKey); }

bool getStopAllTracking() { return Prefs::getBool(kStopAllTrackingKey); }

void limitDataSharing(bool limit) { Prefs::setBool(limit, kLimitDataSharingKey); }

std::optional<bool> getLimitDataSharing() {
  // Read as an object because getBool would turn a limit never set into false.
  std::optional<Value> v = Prefs::getObjectCached(kLimitDataSharingKey);
  if (!v) return std::nullopt;
  return v->boolValue();
}

void setWrapperName(std::optional<std::string> name, std::optional<std::string> version) {
  ProcessValues& v = values();
  WriterLock lock(v.mu);
  v.wrapperName = std::move(name);
  v.wrapperVersion = std::move(version);
}

std::optional<std::string> getWrapperName() {
  ProcessValues& v = values();
  ReaderLock lock(v.mu);
  return v.wrapperName;
}

std::optional<std::string> getWrapperVersion() {
  ProcessValues& v = values();
  ReaderLock lock(v.mu);
  return v.wrapperVersion;
}

void setNuvariConfig(std::shared_ptr<NuvariConfig> config) {
  ProcessValues& v = values();
  WriterLock lock(v.mu);
  // Set under the lock, so a reader that sees the flag waits for the writer and then finds the
  // configuration. It never goes back to false; a null configuration is caught by the pointer
  // itself.
  if (config) v.configSet.store(true, std::memory_order_release);
  v.config = std::move(config);
}

std::shared_ptr<NuvariConfig> getNuvariConfig() {
  ProcessValues& v = values();
  if (!v.configSet.load(std::memory_order_acquire)) return nullptr;  // the common case of a start without one
  ReaderLock lock(v.mu);
  return v.config;
}

bool configEnablesSkAdNetwork() {
  ProcessValues& v = values();
  if (!v.configSet.load(std::memory_order_acquire)) return false;
  ReaderLock lock(v.mu);
  return v.config && v.config->skAdNetworkEnabled();
}

void resetPrefsForTesting() {
  ProcessValues& v = values();
  // Takes over the configuration so that, if this is the last reference, its destructor runs after
  // the lock is released.
  std::shared_ptr<NuvariConfig> old;
  {
    WriterLock lock(v.mu);
    v.wrapperName.reset();
    v.wrapperVersion.reset();
    old = std::move(v.config);
  }
}

}  // namespace nuvari::ZpUtils
