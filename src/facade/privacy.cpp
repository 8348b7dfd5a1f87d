// The facade's start entry and its user, privacy, global-property and
// accessor operations. Each runs on the caller's thread and only stores a
// preference or pushes a record; none waits for the network.
#include <cctype>

#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "links/links_utils.h"
#include "nuvari/nuvari.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_gdpr_event.h"
#include "skan/skan_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/hex.h"
#include "util/log.h"

namespace nuvari {

namespace {

SessionContext& context() { return SessionContext::shared(); }

// Starts a session when the app gave a links handler. The email service domains are set first, so
// that they are known when a link is looked at. The sources are tried in a fixed order: user
// activity, open URL, launch options.
bool startNuvariLinks(const NuvariConfig& config) {
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  if (std::optional<std::vector<std::string>> esp = config.espDomains()) links.setESPDomains(*esp);
  const NuvariLinksHandler handler = config.nuvariLinksHandler();
  const int64_t timeout = config.shortLinkResolveTimeOut();
  const std::string key = config.apikey();
  const std::string secret = config.secret();
  if (std::optional<NuvariUserActivity> activity = config.userActivity()) {
    return Nuvari::startSession(key, secret, *activity, handler, timeout);
  }
  std::optional<std::string> url = config.openUrl();
  // Once the app is marked as opened with a deep link, which openWithDeepLink() does, the URL is
  // passed over and the start goes on with the launch options, or an empty map if there are none.
  if (url && !url->empty() && !links.didAppOpenWithDeepLink()) {
    NuvariInternal::openWithDeepLink(key, secret, *url, handler, timeout);
    return true;
  }
  return Nuvari::startSession(key, secret, config.launchOptions().value_or(Map()), handler, timeout);
}

// Before the first session start there is no queue and the choice is not recorded. The
// stop-tracking switch is not consulted here, so consent is also pushed while tracking is stopped.
void pushConsent(const char* op) {
  if (!NuvariInternal::eventQueue()) return;
  const std::shared_ptr<const ApiCredentials> credentials = context().credentials();
  NuvariInternal::push(std::make_shared<ZPGDPREvent>(credentials->apiKey, credentials->apiSecret, op));
}

}  // namespace

// Stores everything the session may need, then chooses how to start it. False means a null
// configuration or, with a links handler, the answer of the link path; the other starts return
// true whatever becomes of the session.
bool Nuvari::start(std::shared_ptr<NuvariConfig> config) {
  NuvariInternal::ensureInitialized();
  if (!config) return false;
  log::follow(config);
  NUVARI_LOG(Info, "start with account key '", config->apikey(), "'",
             config->nuvariLinksHandler() ? ", a links handler" : "", config->launchOptions() ? ", launch options" : "",
             config->openUrl() ? ", an open URL" : "");
  // Must come before the SKAN step: skanRegisterAppForAdNetworkAttribution() gets the
  // configuration back through getNuvariConfig() in order to mark it as enabled.
  ZpUtils::setNuvariConfig(config);
  // Stored ahead of the session starts below, so that the properties are in place by then.
  if (std::vector<NuvariGlobalProperty> props = config->globalProperties(); !props.empty()) {
    ZpUtils::putConfigGlobalProperties(props);
  }
  // Keeps configuration and registration in step both ways: a configuration that asks for it
  // registers the app, and an app already registered switches the configuration on.
  if (config->skAdNetworkEnabled()) {
    skanRegisterAppForAdNetworkAttribution();
  } else if (SkanManager::isRegisteredAppForAdNetworkAttribution()) {
    config->setSkAdNetworkEnabled(true);
  }
  if (config->nuvariLinksHandler()) return startNuvariLinks(*config);
  // Without a links handler launch options win over an open URL, the reverse of the order in
  // startNuvariLinks().
  if (std::optional<Map> options = config->launchOptions()) {
    startSession(config->apikey(), config->secret(), *options);
  } else if (std::optional<std::string> url = config->openUrl()) {
    startSessionWithLaunchURL(config->apikey(), config->secret(), *url);
  } else {
    startSession(config->apikey(), config->secret());
  }
  return true;
}

// ---------------------------------------------------------------------------
// The user
// ---------------------------------------------------------------------------

void Nuvari::setCustomUserId(const std::string& id) {
  NuvariInternal::ensureInitialized();
  ZpUtils::setCustomUserId(id);
}

// Stores an empty id through the same setter. Like setCustomUserId() it pushes no record.
void Nuvari::unsetCustomUserId() {
  NuvariInternal::ensureInitialized();
  ZpUtils::setCustomUserId("");
}

void Nuvari::setDeviceCustomUserId(const std::string& id) {
  NuvariInternal::ensureInitialized();
  // An empty id is refused, so this call cannot be used to unset the id.
  if (NuvariInternal::trackingStopped() || id.empty()) return;
  ZpUtils::setCustomUserId(id);
  // The id is already stored here; without a queue only the record is left out. The record itself
  // is given just the credentials, not the id.
  if (!NuvariInternal::eventQueue()) return;
  const std::shared_ptr<const ApiCredentials> credentials = context().credentials();
  NuvariInternal::push(std::make_shared<ZPCustomUserIdEvent>(credentials->apiKey, credentials->apiSecret));
}

// Accepts one letter in either case: M is sent as m, while a whole word is dropped for its length.
// The cast to unsigned char is needed because tolower() is undefined for negative char values.
void Nuvari::setGender(std::string_view gender) {
  if (gender.size() != 1) return;
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(gender[0])));
  if (letter != 'm' && letter != 'f') return;
  event("__gender__", Map{{"value", std::string(1, letter)}});
}

// Takes a number or text and sends the whole years, so the text 25 is sent as the number 25. Only
// 1 to 99 pass; 0 and 100 are dropped without a message.
void Nuvari::setAge(const Value& age) {
  if (!age.isString() && !age.isNumber()) return;
  const int64_t years = age.integerValue();
  if (years < 1 || years > 99) return;
  event("__age__", Map{{"value", years}});
}

void Nuvari::registerDeviceTokenForUninstall(std::string_view tokenBytes) {
  NuvariInternal::ensureInitialized();
  ZpID::setDeviceToken(toNSString(tokenBytes));
}

void Nuvari::setWrapperName(std::optional<std::string> name, std::optional<std::string> version) {
  NuvariInternal::ensureInitialized();
  ZpUtils::setWrapperName(std::move(name), std::move(version));
}

// ---------------------------------------------------------------------------
// Privacy
// ---------------------------------------------------------------------------

void Nuvari::trackingOptIn() {
  NuvariInternal::ensureInitialized();
  pushConsent("consent");
}

void Nuvari::trackingUnder13() {
  NuvariInternal::ensureInitialized();
  pushConsent("under_13");
}

void Nuvari::stopAllTracking() {
  NuvariInternal::ensureInitialized();
  NuvariInternal::setTrackingStopped(true);
}

void Nuvari::resumeAllTracking() {
  NuvariInternal::ensureInitialized();
  // The switch is cleared before the start, so that the session begins with tracking on. The start
  // reuses the credentials held by SessionContext, as this call takes none.
  NuvariInternal::setTrackingStopped(false);
  const std::shared_ptr<const ApiCredentials> credentials = context().credentials();
  startSession(credentials->apiKey, credentials->apiSecret);
}

bool Nuvari::isAllTrackingStopped() {
  NuvariInternal::ensureInitialized();
  return NuvariInternal::trackingStopped();
}

void Nuvari::limitDataSharing(bool limit) {
  NuvariInternal::ensureInitialized();
  ZpUtils::limitDataSharing(limit);
}

bool Nuvari::getLimitDataSharing() {
  NuvariInternal::ensureInitialized();
  // A preference that was never set reads as false.
  return ZpUtils::getLimitDataSharing().value_or(false);
}

// ---------------------------------------------------------------------------
// Global properties
// ---------------------------------------------------------------------------

Map Nuvari::getGlobalProperties() {
  NuvariInternal::ensureInitialized();
  return ZpUtils::getGlobalProperties();
}

// An empty key is refused here; otherwise the result is the answer of the property store, which
// also receives the override choice.
bool Nuvari::setGlobalProperty(const std::string& key, const std::string& value, bool overrideExisting) {
  NuvariInternal::ensureInitialized();
  if (key.empty()) return false;
  const NuvariGlobalProperty property(key, value, overrideExisting);
  return ZpUtils::putGlobalProperty(&property);
}

void Nuvari::unsetGlobalProperty(const std::string& key) {
  NuvariInternal::ensureInitialized();
  if (!key.empty()) ZpUtils::removeGlobalProperty(key);
}

void Nuvari::clearGlobalProperties() {
  NuvariInternal::ensureInitialized();
  // Clearing saves an empty map over the stored one.
  const Map empty;
  ZpUtils::saveGlobalProperties(&empty);
}

// ---------------------------------------------------------------------------
// Deferred deep links and ad-network attribution
// ---------------------------------------------------------------------------

void Nuvari::registerDeferredDeepLinkHandler(NuvariDeferredDeepLinkHandler handler) {
  NuvariInternal::ensureInitialized();
  ZpID::ddlHandler(std::move(handler));
}

int32_t Nuvari::setDeferredDeepLinkTimeout(int32_t seconds) {
  NuvariInternal::ensureInitialized();
  return ZpID::setDDLTimeout(seconds);
}

void Nuvari::skanRegisterAppForAdNetworkAttribution() {
  NuvariInternal::ensureInitialized();
  SkanManager::registerAppForAdNetworkAttribution();
  // There is no configuration when the app calls this before start(); the registration then stands
  // alone, and start() picks it up later through isRegisteredAppForAdNetworkAttribution().
  if (std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig()) config->setSkAdNetworkEnabled(true);
}

// Works only while SKAN is enabled and the app manages the values itself; false tells the caller
// that nothing was updated. No coarse value is passed and the window is not locked.
bool Nuvari::skanUpdateConversionValue(int64_t value) {
  NuvariInternal::ensureInitialized();
  if (!SkanManager::isSkanEnabled() || !SkanManager::isManualManagement()) return false;
  SkanManager::updateSkanValuesWith(Value(value), std::nullopt, false);
  return true;
}

// Under the same conditions as the shorter form, but the caller is not told when the update is
// skipped. The coarse value is always passed on, also when it is 0.
void Nuvari::skanUpdateConversionValue(int64_t fineValue, int64_t coarseValue, bool lockWindow) {
  NuvariInternal::ensureInitialized();
  if (!SkanManager::isSkanEnabled() || !SkanManager::isManualManagement()) return;
  std::optional<Value> coarse;
  coarse.emplace(coarseValue);
  SkanManager::updateSkanValuesWith(Value(fineValue), coarse, lockWindow);
}

std::optional<int64_t> Nuvari::skanGetConversionValue() {
  NuvariInternal::ensureInitialized();
  return SkanManager::getConversionValue();
}

// ---------------------------------------------------------------------------
// Facts
// ---------------------------------------------------------------------------

std::string Nuvari::version() { return kNuvariSdkVersionNumber; }

// An identifier that is not available comes back as an empty string, so callers test for empty;
// the same holds for the keyspace below.
std::string Nuvari::nuvariID() { return ZpID::uniqueId().value_or(std::string()); }

std::string Nuvari::nuvariKeyspace() { return ZpID::keySpace().value_or(std::string()); }

std::string Nuvari::apiKey() { return context().apiKey(); }

std::string Nuvari::apiSecret() { return context().apiSecret(); }

}  // namespace nuvari
