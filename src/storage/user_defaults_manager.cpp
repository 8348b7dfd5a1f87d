#include "storage/user_defaults_manager.h"

#include <atomic>
#include <memory>
#include <vector>

#include "platform/linux/sqlite_kv_store.h"
#include "platform/platform.h"
#include "storage/zp_utils_prefs.h"
#include "util/mutex.h"

namespace nuvari {

namespace {

constexpr std::string_view kPrefix = "nuvari__";

// The manager's process state. Never destroyed, so that threads still
// running while the process exits find it intact.
struct ManagerState {
  Mutex mu;
  // The configuration that chooses the store, once one was found.
  std::shared_ptr<NuvariConfig> config GUARDED_BY(mu);
  std::atomic<NuvariConfig*> configView{nullptr};  // config.get(), read without the lock
  // In-memory stores for a platform that has no preference store.
  std::unique_ptr<platform::KeyValueStoreProvider> fallback GUARDED_BY(mu);
};

// Keys every report reads (getObjectCached): a write of one of them makes
// every thread read the store again.
std::atomic<uint64_t> gCachedGeneration{1};
// Writes of values requests carry (writeGeneration).
std::atomic<uint64_t> gWriteGeneration{1};

ManagerState& state() {
  static ManagerState* s = new ManagerState;
  return *s;
}

NuvariConfig* rememberedConfig() {
  ManagerState& s = state();
  if (NuvariConfig* c = s.configView.load(std::memory_order_acquire)) return c;
  std::shared_ptr<NuvariConfig> found = ZpUtils::getNuvariConfig();
  if (!found) return nullptr;
  MutexLock lock(s.mu);
  if (!s.config) {
    s.config = std::move(found);
    s.configView.store(s.config.get(), std::memory_order_release);
    // The store in use may change with it: cached reads start afresh.
    gCachedGeneration.fetch_add(1, std::memory_order_acq_rel);
    gWriteGeneration.fetch_add(1, std::memory_order_acq_rel);
  }
  return s.config.get();
}

platform::KeyValueStoreProvider& provider() {
  platform::Platform& p = platform::current();
  if (p.preferences) return *p.preferences;
  ManagerState& s = state();
  MutexLock lock(s.mu);
  if (!s.fallback) s.fallback = platform::makeFileKeyValueStoreProvider("", "");
  return *s.fallback;
}

// Reads the namespaced key; when it is absent and the legacy key holds a
// value, stores `typed(legacy)` under the namespaced key unless a value
// arrived there meanwhile, and gives what is stored then.
template <class Typed>
std::optional<Value> readMigrating(std::string_view key, Typed typed) {
  platform::KeyValueStore& store = NuvariUserDefaultsManager::getUserDefaults();
  const std::string ns = NuvariUserDefaultsManager::getNamespacedKey(key);
  std::optional<Value> v = store.object(ns);
  if (v) return v;
  std::optional<Value> legacy = store.object(key);
  if (!legacy) return std::nullopt;
  Value migrated = typed(*legacy);
  std::optional<Value> out;
  store.update(ns, [&](std::optional<Value> current) {
    out = current ? std::move(current) : std::optional<Value>(migrated);
    return out;
  });
  return out;
}

Value asIs(const Value& v) { return v; }

bool isCachedKey(std::string_view key) {
  return key == ZpUtils::kGlobalPropertiesKey || key == ZpUtils::kLimitDataSharingKey;
}

// The delivery engine's counters: requests read them only where they count.
bool isCounterKey(std::string_view key) {
  return key == ZpUtils::kEventIndexKey || key == ZpUtils::kAdmonEventIndexKey ||
         key.substr(0, std::string_view(ZpUtils::kRetryCountPrefix).size()) == ZpUtils::kRetryCountPrefix;
}

void noteWrite(std::string_view key) {
  if (!isCounterKey(key)) gWriteGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (isCachedKey(key)) gCachedGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool isSharedSuite() {
  NuvariConfig* config = rememberedConfig();
  return config && config->supportAppExtension() && config->appGroupName();
}

}  // namespace

std::string NuvariUserDefaultsManager::getNamespacedKey(std::string_view key) {
  std::string out;
  out.reserve(kPrefix.size() + key.size());
  out.append(kPrefix).append(key);
  return out;
}

platform::KeyValueStore& NuvariUserDefaultsManager::getUserDefaults() {
  platform::KeyValueStoreProvider& prefs = provider();
  NuvariConfig* config = rememberedConfig();
  if (config && config->supportAppExtension()) {
    if (std::optional<std::string> group = config->appGroupName()) return prefs.suite(*group);
  }
  return prefs.standard();
}

bool NuvariUserDefaultsManager::getBool(std::string_view key) {
  auto v = readMigrating(key, [](const Value& legacy) { return Value(legacy.boolValue()); });
  return v ? v->boolValue() : false;
}

int64_t NuvariUserDefaultsManager::getInteger(std::string_view key) {
  auto v = readMigrating(key, [](const Value& legacy) { return Value(legacy.integerValue()); });
  return v ? v->integerValue() : 0;
}

double NuvariUserDefaultsManager::getDouble(std::string_view key) {
  auto v = readMigrating(key, [](const Value& legacy) { return Value(legacy.doubleValue()); });
  return v ? v->doubleValue() : 0.0;
}

std::optional<Value> NuvariUserDefaultsManager::getObject(std::string_view key) {
  return readMigrating(key, asIs);
}

uint64_t NuvariUserDefaultsManager::cachedGeneration() {
  // Read before the store is looked at: a change meanwhile moves it again.
  const uint64_t generation = gCachedGeneration.load(std::memory_order_acquire);
  return isSharedSuite() ? 0 : generation;
}

uint64_t NuvariUserDefaultsManager::writeGeneration() {
  const uint64_t generation = gWriteGeneration.load(std::memory_order_acquire);
  return isSharedSuite() ? 0 : generation;
}

std::optional<Value> NuvariUserDefaultsManager::getObjectCached(std::string_view key) {
  if (!isCachedKey(key) || isSharedSuite()) return getObject(key);
  struct Copy {
    std::string key;
    const platform::Platform* platform = nullptr;
    uint64_t generation = 0;
    std::optional<Value> value;
  };
  thread_local std::vector<Copy> copies;
  // Another platform brings other stores; the store within one changes only
  // when the configuration is first remembered, which bumps the generation.
  const platform::Platform* installed = &platform::current();
  // Read before the store: a write that lands meanwhile bumps it again.
  const uint64_t generation = gCachedGeneration.load(std::memory_order_acquire);
  for (Copy& copy : copies) {
    if (copy.key != key) continue;
    if (copy.platform != installed || copy.generation != generation) {
      copy.value = getObject(key);
      copy.platform = installed;
      copy.generation = generation;
    }
    return copy.value;
  }
  copies.push_back(Copy{std::string(key), installed, generation, getObject(key)});
  return copies.back().value;
}

void NuvariUserDefaultsManager::setBool(bool value, std::string_view key) {
  getUserDefaults().set(getNamespacedKey(key), Value(value));
  noteWrite(key);
}

void NuvariUserDefaultsManager::setInteger(int64_t value, std::string_view key) {
  getUserDefaults().set(getNamespacedKey(key), Value(value));
  noteWrite(key);
}

void NuvariUserDefaultsManager::setDouble(double value, std::string_view key) {
  getUserDefaults().set(getNamespacedKey(key), Value(value));
  noteWrite(key);
}

void NuvariUserDefaultsManager::setObject(std::optional<Value> value, std::string_view key) {
  platform::KeyValueStore& store = getUserDefaults();
  if (!value || value->isNull()) store.remove(getNamespacedKey(key));
  else store.set(getNamespacedKey(key), std::move(*value));
  noteWrite(key);
}

void NuvariUserDefaultsManager::removeObjectForKey(std::string_view key) {
  getUserDefaults().remove(getNamespacedKey(key));
  noteWrite(key);
}

bool NuvariUserDefaultsManager::containsKey(std::string_view key) {
  auto v = getObject(key);
  return v && !v->isNull();
}

void NuvariUserDefaultsManager::update(std::string_view key,
                                       const std::function<std::optional<Value>(std::optional<Value>)>& change) {
  (void)getObject(key);  // migrates a legacy value first
  getUserDefaults().update(getNamespacedKey(key), change);
  noteWrite(key);
}

void NuvariUserDefaultsManager::sync() { getUserDefaults().sync(); }

uint64_t NuvariUserDefaultsManager::externalChangeStamp() {
  // Only the remembered configuration, without looking one up: this runs on
  // every report. Before any store was picked there is nothing to compare.
  NuvariConfig* config = state().configView.load(std::memory_order_acquire);
  if (config == nullptr || !config->supportAppExtension()) return 0;
  return getUserDefaults().externalChangeStamp();
}

void NuvariUserDefaultsManager::resetForTesting() {
  gCachedGeneration.fetch_add(1, std::memory_order_acq_rel);
  gWriteGeneration.fetch_add(1, std::memory_order_acq_rel);
  ManagerState& s = state();
  std::unique_ptr<platform::KeyValueStoreProvider> oldFallback;
  std::shared_ptr<NuvariConfig> oldConfig;
  {
    MutexLock lock(s.mu);
    s.configView.store(nullptr, std::memory_order_release);
    oldConfig = std::move(s.config);
    oldFallback = std::move(s.fallback);
  }
}

}  // namespace nuvari
