// The session-start request: building it from the session record and the
// install's facts, sending it, and the answer handling that belongs to
// identity and attribution (re-keying, signature, attribution information,
// configuration refresh, deferred deep link).
#include <cstdio>
#include <string>

#include "config/config_manager.h"
#include "config/feature_flags_manager.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "identity/zp_id_state.h"
#include "links/links_utils.h"
#include "nuvari/config.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "skan/skan_parameters.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {

using identity_detail::state;
using identity_detail::ZpIDState;

namespace {

// Sends the session start and spreads its answer to identity, links, attribution, SKAN and
// configuration. startSession() holds the key pair, calls startHelper() and, when the answer names
// another device key, runs resolveHelper() and calls it once more. startHelper() builds the
// request from the record, the canonical key and the held launch data, arms the deferred-deep-link
// timeout, sends, and then processes the answer in order. Launch data and the first-install mark
// are cleared only after an answer, so a failed start can be repeated with them.
constexpr double kFirstTimePauseSeconds = 5.0;

std::string formatLag(double lag) {
  char text[64];
  // Two decimals, so 3.14159 becomes "3.14".
  std::snprintf(text, sizeof text, "%.2f", lag);
  return text;
}

double lagOf(const SessionStartRecord& record) {
  // Computed anew at each call: the value sent is the age of the record before the request, while
  // the checks after the answer include the time spent waiting.
  return platform::current().clock->now() - record.timestamp;
}

std::optional<std::string> textOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // A value of another type counts as absent, so callers need no type check of their own.
  if (const std::string* s = v->string()) return *s;
  return std::nullopt;
}

void addJsonOfPayloadEntry(NuvariHttpRequest& request, const Map& payload, const char* name,
                           bool skipEmpty) {
  const Value* entry = payload.find(name);
  // An entry that is missing or not a map adds no parameter; an empty map is left out only when
  // skipEmpty is set.
  if (entry == nullptr || !entry->isMap()) return;
  if (skipEmpty && entry->map()->empty()) return;
  request.setObject(ZpUtils::dictionaryToJsonString(entry->map()), name);
}

// The record's deep link. Returns whether the link sent is a short link.
bool addLinkParameters(NuvariHttpRequest& request, const std::optional<std::string>& recordLink) {
  if (ZpUtils::isEmptyOrNull(recordLink)) return false;
  std::string link = *recordLink;
  bool fromEsp = false;
  if (NuvariLinksUtils::instance().isESPLink(link)) {
    request.setObject(link, "esp_link");
    std::optional<std::string> resolved = NuvariLinksUtils::instance().resolveESPLink(link);
    // When the ESP link cannot be resolved, "esp_link" alone goes out, and the caller has no short
    // link to finish.
    if (!resolved) return false;
    link = *resolved;
    fromEsp = true;
  }
  const bool isShort = NuvariLinksUtils::instance().isShortLinkFromString(link);
  // A full link that came out of an ESP link is handled right away, since the service has nothing
  // left to resolve. A short one waits for "resolved_nuvari_link" in the answer.
  if (!isShort && fromEsp) NuvariLinksUtils::instance().resolveNuvariLink(link);
  request.setObject(link, "nuvari_link");
  request.setObject(std::to_string(NuvariLinksUtils::instance().getShortLinkResolveTimeoutSec()),
                    "nuvari_link_resolve_timeout");
  request.setObject(std::string(isShort ? "true" : "false"), "nuvari_link_resolve_required");
  return isShort;
}

// Schedules the deferred-deep-link timeout: when the handler is still
// registered after the timeout, it hears nullopt and is unregistered.
void startDeferredDeepLinkTimeout() {
  ZpIDState& s = state();
  // The generation is remembered so that a reset in the meantime cancels the task. The delay is
  // read now, and a later setDDLTimeout() does not move it.
  const uint64_t generation = s.generation.load();
  platform::current().dispatch->main().asyncAfter(s.ddlTimeout.load(), [generation]() {
    if (state().generation.load() != generation) return;
    identity_detail::fireDeferredDeepLinkHandler(std::nullopt);
  });
}

bool ddlHandlerRegistered() {
  ZpIDState& s = state();
  // The answer is a snapshot: the handler may fire or be replaced as soon as the lock is released.
  // fireDeferredDeepLinkHandler() therefore checks again.
  MutexLock lock(s.handler);
  return static_cast<bool>(s.ddlHandler);
}

// Deferred deep link after the start exchange: the links handler first,
// then the registered deferred-deep-link handler with the link (or
// nullopt). Without network the handler is left for the timeout.
void deliverDeferredDeepLink(const std::optional<Value>& response, double lag) {
  bool handled = false;
  // The limit applies only to the links handler. With a timeout of 60, a lag of 59 lets it see the
  // link and a lag of 60 does not.
  if (lag < state().ddlTimeout.load() && response &&
      (response->get("ddl") != nullptr || response->get("deferred_passthrough") != nullptr)) {
    handled = NuvariLinksUtils::instance().handleDeeplink(NuvariLinkParams(
        textOf(response->get("ddl")), textOf(response->get("deferred_passthrough")), true, std::nullopt));
  }
  if (handled || !ddlHandlerRegistered()) return;
  if (!ZpUtils::connected()) return;
  identity_detail::fireDeferredDeepLinkHandler(response ? textOf(response->get("ddl")) : std::nullopt);
}

}  // namespace

void ZpID::setDeviceToken(std::string token) {
  ZpIDState& s = state();
  // Stored first, because the move below empties the parameter. An empty token changes only the
  // held value.
  if (!token.empty()) ZpUtils::setDeviceToken(token);
  MutexLock lock(s.held);
  s.deviceToken = std::move(token);
}

std::optional<Value> ZpID::startSession(const SessionStartRecord& record, const std::string& key,
                                        const std::string& secret) {
  // The pair must be held before anything else, since canonicalKey() returns nothing without it.
  // The result is not needed here.
  initKey(key, secret);
  std::optional<Value> response = startHelper(record, key, secret);
  if (!response) return std::nullopt;

  // An answer without a "status" is treated like one that is not "ok".
  if (response->get("status") == nullptr || response->get("status")->stringOr("") != "ok") {
    std::optional<ZpDeviceKey> named = ZpDeviceKey::deviceKeyFromResolve(*response);
    std::optional<ZpDeviceKey> canonical = canonicalKey();
    // Re-keying needs a complete key that differs from the canonical one; other answers are kept
    // as they are, whatever their status.
    if (named && (!canonical || !(*named == *canonical))) {
      // The service knows this device by another key: adopt it and repeat once.
      resolveHelper(*response);
      // The first-install mark is still set here, so the repeat carries the same install facts.
      // Its answer is taken without a further comparison, which rules out an endless exchange.
      response = startHelper(record, key, secret);
      if (!response) return std::nullopt;
    }
  }
  // The service has heard the install: later starts are no first install.
  if (ZpUtils::isFirstInstall()) ZpUtils::clearFirstInstall();

  // The presence of the entry is enough; its value is not looked at. The pause blocks the calling
  // thread.
  if (response->get("first_time") != nullptr) {
    platform::current().clock->sleepFor(kFirstTimePauseSeconds);
  }
  // Reached only with an answer, so a start that got none leaves the recorded error in place.
  SkanManager::clearSkanError();
  return response;
}

std::optional<Value> ZpID::startHelper(const SessionStartRecord& record, const std::string& key,
                                       const std::string& secret) {
  ZpIDState& s = state();
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  // One copy serves the whole request, so "u", "k" and "cr" describe the same key even if another
  // thread changes it meanwhile.
  const std::optional<ZpDeviceKey> canonical = canonicalKey();
  const bool hadSignature = canonical && canonical->signature().has_value();
  const std::optional<std::string> idfv = ZpUtils::IDFV();

  NuvariHttpRequest request(secret);
  request.setObject(key, "a");
  request.setObject(record.appVersion, "av");
  request.setObject(ZpUtils::applicationBundleId(), "i");
  request.setObject(formatLag(lagOf(record)), "lag");
  request.setObject(ZpUtils::applicationName(), "n");
  request.setObject(std::string("iOS"), "p");
  request.setObject(std::string("plist"), "rt");
  request.setObject(record.sessionId, "s");
  request.setObject(ZpUtils::sdkVersion(), "sdk");
  request.setObject(canonical ? canonical->uniqueId() : std::nullopt, "u");
  request.setObject(canonical ? canonical->keySpace() : std::nullopt, "k");
  if (config && config->supportAppExtension() && config->appGroupName()) {
    request.setObject(std::string("1"), "usesExtension");
  }
  if (record.eventIndex) request.setObject(std::to_string(*record.eventIndex), "event_index");
  // A count of 3 is left out, 4 is sent as "3" would not be: only repeated failures reach the
  // service.
  if (record.retryCount && *record.retryCount >= 4) {
    request.setObject(std::to_string(*record.retryCount), "rc");
  }

  // The first-install facts go with every attempt until one is answered
  // (startSession clears the mark then).
  const bool firstInstall = ZpUtils::isFirstInstall();
  if (firstInstall) {
    request.setObject(ZpUtils::retrieveAppleAttributeToken(1), "attribution_token");
    MutexLock lock(s.held);
    request.setObject(s.pasteboard, "ecid");
  }

  request.setObject(ZpUtils::urlScheme(), "sc");
  const std::vector<std::string> schemes = ZpUtils::schemes();
  if (!schemes.empty()) {
    List list;
    for (const std::string& scheme : schemes) list.emplace_back(scheme);
    request.setObject(newZpJSON(Value(std::move(list))), "scs");
  }
  // "1" when the canonical key has no signature yet. The "csign" of the answer is then kept below,
  // and the next start with that key sends "0".
  request.setObject(std::to_string(hadSignature ? 0 : 1), "cr");
  addJsonOfPayloadEntry(request, record.payload, "global_properties", false);
  addJsonOfPayloadEntry(request, record.payload, "data_sharing_options", false);
  request.setObject(idfv, "idfv");
  if (std::optional<Value> pidfv = NuvariUserDefaultsManager::getObject("pidfv");
      pidfv && pidfv->isString() && (!idfv || *pidfv->string() != *idfv)) {
    request.setObject(*pidfv->string(), "pidfv");
  }

  // A token stored by an earlier process goes out once; one set in this
  // process goes with every start of the process.
  if (std::optional<std::string> stored = ZpUtils::getDeviceToken(); stored && !stored->empty()) {
    {
      MutexLock lock(s.held);
      // The stored token replaces the held one, then leaves storage; from here on it is sent from
      // memory.
      s.deviceToken = *stored;
    }
    ZpUtils::setDeviceToken("");
  }
  bool queryHeld = false;
  {
    MutexLock lock(s.held);
    request.setObject(s.deviceToken, "tok");
    // The query text decides for both values: a referrer without it is not sent.
    queryHeld = s.extra.has_value();
    if (queryHeld) {
      request.setObject(s.referrer, "ref");
      request.setObject(s.extra, "extra");
    }
  }
  const bool handlerRegistered = ddlHandlerRegistered();
  // A deferred link is requested only when the launch URL brought no query and somebody is there
  // to receive the link.
  if (!queryHeld && (handlerRegistered || NuvariLinksUtils::instance().isNuvariLinksHandlerDefined())) {
    request.setObject(std::string("true"), "ddl_enabled");
    request.setObject(std::to_string(s.ddlTimeout.load()), "ddl_to");
  }
  request.setObject(std::string(firstInstall ? "true" : "false"), "is");
  request.setObject(ZpUtils::installReceipt(), "install_receipt");
  if (std::optional<int64_t> t = ZpUtils::installDateTime()) request.setObject(std::to_string(*t), "install_time");
  if (std::optional<int64_t> t = ZpUtils::updateDateTime()) request.setObject(std::to_string(*t), "update_time");
  request.setObject(ZpUtils::getCustomUserId(), "custom_user_id");

  const bool shortLink = addLinkParameters(request, record.nuvariLink);

  // The parameter is left out below platform version 14.
  if (ZpUtils::isPlatformVersionAtLeast(14)) {
    request.setObject(std::to_string(ZpUtils::getTrackingAuthorizationValue()), "att_authorization_status");
  }
  addSkanParameters(request, &record.payload);
  request.setObject(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "config_version");
  request.setObjects(NuvariFeatureFlagsManager::getRequestParams());
  // Place for the start parameters of purchases (added by their own work).

  const std::string url = getNuvariApiPrefix() + "start";

  // Armed before sending, because the request blocks: the handler then hears nullopt in time even
  // if the answer is slow. After a repeated start two timeouts may be pending, and the first to
  // find the handler takes it.
  if (handlerRegistered) startDeferredDeepLinkTimeout();

  std::optional<Value> response = request.sendRequest(url);
  // An answer that is not a map counts as none. Returning here keeps the referrer and query text
  // for the next attempt.
  if (response && !response->isMap()) response.reset();
  if (!response) return std::nullopt;

  // An app opened by a deep link has its link already, so no deferred one is delivered.
  if (!NuvariLinksUtils::instance().didAppOpenWithDeepLink()) deliverDeferredDeepLink(response, lagOf(record));

  if (const Value* info = response->get("attribution_info"); info && info->isMap() && config) {
    if (NuvariConfig::DeviceAttributionCallback callback = config->deviceAttributionCallback()) {
      // The callback gets its own copy of the map, since the response goes back to the caller
      // while the task may still be waiting.
      platform::current().dispatch->background().async(
          [callback = std::move(callback), attribution = *info->map()]() { callback(attribution); });
    }
  }

  SkanManager::handleSkanValuesFromResponse(*response);
  // The lag is taken again after the wait. With a limit of 10, an answer at 9.8 is still used and
  // one at 10.0 is not.
  if (shortLink && lagOf(record) < NuvariLinksUtils::instance().getShortLinkResolveTimeoutSec()) {
    if (std::optional<std::string> resolved = textOf(response->get("resolved_nuvari_link"))) {
      NuvariLinksUtils::instance().resolveNuvariLink(*resolved);
    }
  }

  if (const Value* changed = response->get("config_changed"); changed && changed->boolValue()) {
    // Marked before the fetch, and also when there is no configuration manager to fetch with.
    NuvariFeatureFlagsManager::markRefreshNeeded();
    // The service says the remote configuration changed: fetch it now.
    if (std::shared_ptr<NXConfigManager> manager = NXConfigManager::sharedInstance()) {
      manager->fetchConfigFromRepoNetwork();
    }
  }

  {
    // These values belong to one launch URL and have now been answered, so later starts do not
    // send them again.
    MutexLock lock(s.held);
    s.referrer.reset();
    s.extra.reset();
  }

  // A signature that was already sent is not replaced. The canonical key is tested again under the
  // lock because it may have changed during the request.
  if (!hadSignature) {
    if (std::optional<std::string> csign = textOf(response->get("csign"))) {
      MutexLock lock(s.keys);
      if (s.canonical) s.canonical->setSignature(*csign);
    }
  }
  return response;
}

}  // namespace nuvari
