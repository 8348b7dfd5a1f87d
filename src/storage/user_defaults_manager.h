// NuvariUserDefaultsManager: the one way into the library's persisted
// settings. Puts every key under the library's prefix ("nuvari__"), picks
// the store (the app's own, or the app group's shared suite when the
// configuration asks for it) and carries values forward from the
// un-prefixed keys older versions wrote. All functions are static and safe
// from any thread; the stores belong to the installed platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"
#include "platform/key_value_store.h"

namespace nuvari {

class NuvariUserDefaultsManager {
 public:
  NuvariUserDefaultsManager() = delete;

  // "nuvari__" followed by `key`.
  static std::string getNamespacedKey(std::string_view key);

  // The store in use: the suite named by the configuration's appGroupName
  // while its supportAppExtension is on, else the app's standard store.
  // The configuration is the one getNuvariConfig gives at the first call
  // that finds one; it stays in use for the process. Never fails (a
  // platform without a preference store gets an in-memory one).
  static platform::KeyValueStore& getUserDefaults();

  // Typed reads of the namespaced key. When it is absent and the legacy
  // (un-prefixed) key holds a value, that value (read with the same typed
  // read) is first copied to the namespaced key; the legacy key is never
  // written or removed. Absent reads false, 0, 0.0, nullopt. May block on
  // the store's file for a cache miss.
  static bool getBool(std::string_view key);
  static int64_t getInteger(std::string_view key);
  static double getDouble(std::string_view key);
  static std::optional<Value> getObject(std::string_view key);

  // getObject for the keys every report reads ("global_properties",
  // "limit_data_sharing"): each thread keeps the value it last read and
  // reads the store again only after a write of that key through this
  // manager, or when the store changed. The app group's shared suite, which
  // other processes write, is read afresh every time. Other keys: getObject.
  static std::optional<Value> getObjectCached(std::string_view key);
  // Moves whenever a value getObjectCached returns may have changed (a
  // write of one of its keys, another store); 0 while they are read afresh
  // every time (the shared suite), when nothing derived from them may be kept.
  static uint64_t cachedGeneration();
  // Moves with every write through this manager (and when the store
  // changes), except writes of the event-index and retry counters, which
  // requests read only where they count them; 0 while the shared suite is in
  // use, whose values other processes write. Read it before the values it
  // vouches for.
  static uint64_t writeGeneration();

  // Writes under the namespaced key. setObject with nullopt (or the null
  // marker) removes the key. Do not block on the file.
  static void setBool(bool value, std::string_view key);
  static void setInteger(int64_t value, std::string_view key);
  static void setDouble(double value, std::string_view key);
  static void setObject(std::optional<Value> value, std::string_view key);

  // Removes the namespaced key only.
  static void removeObjectForKey(std::string_view key);
  // True when getObject gives a value (so it migrates too).
  static bool containsKey(std::string_view key);

  // One atomic read-change-write of the namespaced key (after migration):
  // `change` gets the current value (nullopt when absent) and returns the
  // new one (nullopt removes). Atomic with respect to every other caller,
  // and for a shared suite also to other processes. `change` must not call
  // back into the preference store. If the current value cannot be read,
  // `change` is not called.
  static void update(std::string_view key,
                     const std::function<std::optional<Value>(std::optional<Value>)>& change);

  // Makes every write done so far durable before returning (blocks on the
  // file).
  static void sync();

  // Changes when an app extension may have written the shared suite since
  // the last call; always 0 while the app's own store is in use (only this
  // process writes it) and before a configuration picked the store. Cheap
  // enough to ask on every report.
  static uint64_t externalChangeStamp();

  // Forgets the remembered configuration and the fallback store.
  static void resetForTesting();
};

}  // namespace nuvari
