/*
 * Keeps the service's feature flags in the preference store, next to a separate mark that says
 * whether they need a refresh. New and cached flags both pass through setFeatureFlags, which
 * clears the mark, applies the one flag used here and writes the map back. The device-facts record
 * is separate state, behind its own mutex.
 */
#include "config/feature_flags_manager.h"

#include <memory>

#include "identity/fraud_configuration.h"
#include "nuvari/config.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/mutex.h"

namespace nuvari {

namespace {

constexpr const char* kRefreshNeededKey = "remote_config_refresh_needed";
constexpr const char* kCachedConfigKey = "cached_feature_flags_config";

// The device-facts record, made on first use and kept for the process.
struct FraudState {
  Mutex mutex;
  std::unique_ptr<NuvariFraudConfiguration> configuration GUARDED_BY(mutex);
};

FraudState& fraudState() {
  static FraudState* s = new FraudState();  // lives for the process
  return *s;
}

// A stored value that is no map counts as no cache.
std::optional<Map> cachedFlags() {
  std::optional<Value> cached = NuvariUserDefaultsManager::getObject(kCachedConfigKey);
  if (!cached || !cached->isMap()) return std::nullopt;
  return *cached->map();
}

}  // namespace

void NuvariFeatureFlagsManager::setFeatureFlags(const Map* flags) {
  // Cleared even for a null map, so useCachedFeatureFlagsConfig() ends a pending refresh although
  // nothing is cached.
  NuvariUserDefaultsManager::setBool(false, kRefreshNeededKey);
  if (flags == nullptr) return;
  if (const Value* skan = flags->find("skadnetwork_enabled")) {
    if (std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig()) {
      config->setSkAdNetworkEnabled(skan->boolValue());
    }
  }
  NuvariUserDefaultsManager::setObject(Value(*flags), kCachedConfigKey);
}

void NuvariFeatureFlagsManager::useCachedFeatureFlagsConfig() {
  std::optional<Map> cached = cachedFlags();
  setFeatureFlags(cached ? &*cached : nullptr);
}

bool NuvariFeatureFlagsManager::isRefreshNeeded() {
  // Tells a mark never written, which asks for a refresh, from a stored false.
  if (!NuvariUserDefaultsManager::containsKey(kRefreshNeededKey)) return true;
  return NuvariUserDefaultsManager::getBool(kRefreshNeededKey);
}

void NuvariFeatureFlagsManager::markRefreshNeeded() {
  NuvariUserDefaultsManager::setBool(true, kRefreshNeededKey);
}

std::string NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion() {
  std::optional<Map> cached = cachedFlags();
  if (!cached) return "0";
  const Value* version = cached->find("config_version");
  if (version == nullptr) return "0";
  // Text and integers are both accepted: "12" and 12 give "12", while empty text or another kind
  // gives "0".
  if (const std::string* text = version->string()) return text->empty() ? "0" : *text;
  if (version->isInteger()) return std::to_string(*version->integer());
  return "0";
}

Map NuvariFeatureFlagsManager::getRequestParams() {
  FraudState& s = fraudState();
  // Held until the identifiers are collected, so reset() cannot destroy the record meanwhile.
  MutexLock lock(s.mutex);
  if (!s.configuration) s.configuration = std::make_unique<NuvariFraudConfiguration>();
  return s.configuration->getFraudIdentifiers();
}

void NuvariFeatureFlagsManager::reset() {
  FraudState& s = fraudState();
  MutexLock lock(s.mutex);
  s.configuration.reset();
}

}  // namespace nuvari
