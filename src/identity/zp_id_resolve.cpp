// The resolve request: what the service knows about one device key, asked
// at most once per key while the resolve cache lasts.
#include <string>

#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "identity/zp_id_state.h"
#include "nuvari/config.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/log.h"

namespace nuvari {

using identity_detail::state;
using identity_detail::ZpIDState;

namespace {

// Answers what the service knows about one device key, trying the "ndid" preference, then the
// resolve cache, then a network request. The run mutex is held throughout, so a second caller with
// the same key waits and then finds the cached answer. New answers go into the cache in memory,
// which loadDeviceKeys() later writes to its file. Storing a received "ndid" and choosing the
// canonical key are left to resolveHelper().
void addPidfv(NuvariHttpRequest& request, const std::optional<std::string>& idfv) {
  std::optional<Value> pidfv = NuvariUserDefaultsManager::getObject("pidfv");
  if (!pidfv || !pidfv->isString()) return;
  // Sent only when it differs from the current identifier, or when there is none.
  if (idfv && *pidfv->string() == *idfv) return;
  request.setObject(*pidfv->string(), "pidfv");
}

}  // namespace

std::optional<Value> ZpID::resolveDeviceKey(const ZpDeviceKey& key) {
  ZpIDState& s = state();
  std::lock_guard<std::recursive_mutex> run(s.run);

  // Created before the completeness test, so loadDeviceKeys() has a map to store even after an
  // incomplete key.
  if (!s.resolveCache) s.resolveCache = Map();
  if (!key.complete()) return std::nullopt;
  // The colon keeps these names apart from "startCount", which lives in the same map.
  const std::string entry = *key.keySpace() + ":" + *key.uniqueId();

  // While the service's device id is known, nothing is asked over the network.
  if (std::optional<Value> ndid = NuvariUserDefaultsManager::getObject("ndid");
      ndid && !ndid->isNull()) {
    s.resolveCache->set(entry, *ndid);
    return ndid;
  }
  if (const Value* cached = s.resolveCache->find(entry)) return *cached;

  const std::optional<std::string> apiKey = zpApiKey();
  NuvariHttpRequest request(zpSecret().value_or(""));
  const std::optional<std::string> idfv = ZpUtils::IDFV();
  request.setObject(apiKey, "a");
  request.setObject(key.keySpace(), "k");
  request.setObject(ZpUtils::applicationBundleId(), "i");
  request.setObject(ZpUtils::applicationName(), "n");
  request.setObject(key.uniqueId(), "u");
  request.setObject(std::string("iOS"), "p");
  request.setObject(ZpUtils::systemVersion(), "v");
  request.setObject(std::string("plist"), "rt");
  request.setObject(ZpUtils::sdkVersion(), "sdk");
  request.setObject(idfv, "idfv");
  addPidfv(request, idfv);
  request.setObject(std::to_string(ZpUtils::getEventIndex()), "event_index");
  // The count is reset only after a usable answer, so it spans failed attempts. A count of 3 is
  // not sent; 4 goes out as "rc".
  const int64_t retries = ZpUtils::getAndIncrementRetryCountForKey("resolve");
  if (retries >= 4) request.setObject(std::to_string(retries), "rc");

  if (!apiKey) return std::nullopt;

  std::optional<Value> response = request.sendRequest(getNuvariApiPrefix() + "resolve");
  // A failed or malformed answer is not cached, so the next call sends a new request.
  if (!response || !response->isMap()) {
    NUVARI_LOG(Warn, "the device key could not be resolved; sends wait and it is asked again");
    return std::nullopt;
  }
  if (const Value* ndid = response->get("ndid"); ndid && ndid->string()) {
    NUVARI_LOG(Info, "device key resolved: the service assigned a device id");
  } else if (const Value* space = response->get("k"); space && space->string()) {
    NUVARI_LOG(Info, "device key resolved: key space '", *space->string(), "'");
  }

  ZpUtils::resetRetryCountForKey("resolve");
  s.resolveCache->set(entry, *response);

  const Value* ndid = response->get("ndid");
  if (ndid != nullptr && !ndid->isNull()) {
    std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
    if (config) {
      if (auto handler = config->ndidReceivedHandler()) {
        // Only a fresh network answer leads here, not a cached one or the preference. The handler
        // runs as a background task because this thread still holds the run mutex.
        platform::current().dispatch->background().async(
            [handler, id = ndid->stringOr("")]() { handler(id); });
      }
    }
  }
  return response;
}

}  // namespace nuvari
