// The platform preference store: a persistent key-value store with typed
// reads and the platform's conversions between kinds. Every operation is
// safe to call from any thread; update() is one atomic read-change-write step
// with respect to every other caller in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"

namespace nuvari::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // The stored value, or nullopt when absent.
  virtual std::optional<Value> object(std::string_view key) = 0;
  // Stores `value` under `key` (the null marker removes the key).
  virtual void set(std::string_view key, Value value) = 0;
  virtual void remove(std::string_view key) = 0;
  // Calls `change` with the current value (nullopt when absent) and stores
  // what it returns (nullopt removes the key), as one atomic step.
  virtual void update(std::string_view key,
                      const std::function<std::optional<Value>(std::optional<Value>)>& change) = 0;
  // Makes every write done so far durable before returning.
  virtual void sync() = 0;
  // A number that changes whenever another process (an app extension) has
  // committed to the store since it was last asked; cheap (the file is not
  // read). A store that only this process writes always gives 0.
  virtual uint64_t externalChangeStamp() { return 0; }

  // Typed reads with the platform's conversions; absent gives false/0/0.0.
  bool getBool(std::string_view key);
  int64_t getInteger(std::string_view key);
  double getDouble(std::string_view key);
};

class KeyValueStoreProvider {
 public:
  virtual ~KeyValueStoreProvider() = default;
  // The app's own store.
  virtual KeyValueStore& standard() = 0;
  // The store of an app group, shared with the app's extensions (other
  // processes). The same name always gives the same store.
  virtual KeyValueStore& suite(const std::string& name) = 0;
};

}  // namespace nuvari::platform
