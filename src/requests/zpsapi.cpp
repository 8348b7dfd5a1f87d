#include "requests/zpsapi.h"

#include <cstdio>

#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "platform/platform.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

Map capturePayload() {
  Map payload;
  payload.set("global_properties", ZpUtils::getGlobalProperties());
  if (SkanManager::isSkanEnabled()) {
    // Empty window totals are never sent, so they are left out here.
    for (const auto& [key, totals] : *SkanManager::getRevenueTotalsForPayload()) payload.set(key, totals);
  }
  if (std::optional<bool> limit = ZpUtils::getLimitDataSharing()) {
    payload.set("data_sharing_options", Map{{"limit_data_sharing", *limit}});
  }
  return payload;
}

}  // namespace

std::string formatTwoDecimals(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

ZPSAPI::ZPSAPI(std::string key, std::string secret)
    : key_(std::move(key)),
      secret_(std::move(secret)),
      timestamp_(platform::current().clock->now()),
      osVersion_(ZpUtils::systemVersion()),
      appVersion_(ZpUtils::applicationVersion()),
      payload_(capturePayload()) {}

ZPSAPI::ZPSAPI(std::string key, std::string secret, const ReadBack& facts)
    : key_(std::move(key)),
      secret_(std::move(secret)),
      timestamp_(platform::current().clock->now()),
      osVersion_(facts.osVersion),
      appVersion_(facts.appVersion),
      retryCounter_(RetryCounter::ReadBack) {}

ReadBack ZPSAPI::currentFacts() {
  return ReadBack{ZpUtils::systemVersion(), ZpUtils::applicationVersion()};
}

double ZPSAPI::lag() const { return platform::current().clock->now() - timestamp_; }

void ZPSAPI::addRetryCountToRequest(NuvariHttpRequest& request) const {
  if (retryCount_ && *retryCount_ > 3) request.setObject(std::to_string(*retryCount_), "rc");
}

void ZPSAPI::setKeyspaceAndUniqueId(NuvariHttpRequest& request) const {
  request.setObject(ZpID::keySpace(), "k");
  request.setObject(ZpID::uniqueId(), "u");
  const std::optional<std::string> idfv = ZpUtils::IDFV();
  request.setObject(idfv, "idfv");
  std::optional<Value> previous = NuvariUserDefaultsManager::getObject("pidfv");
  if (previous && previous->string() && (!idfv || *previous->string() != *idfv)) {
    request.setObject(*previous->string(), "pidfv");
  }
}

bool ZPSAPI::passIdentityGate() const {
  if (ZpID::initKey(key_, secret_)) return true;
  return ZpID::loadDeviceKeys();
}

void ZPSAPI::addUsesExtension(NuvariHttpRequest& request) {
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  if (config && config->supportAppExtension() && !ZpUtils::isEmptyOrNull(config->appGroupName())) {
    request.setObject(std::string("1"), "usesExtension");
  }
}

std::optional<std::string> ZPSAPI::payloadJson(std::string_view key) const {
  if (!payload_) return std::nullopt;
  const Value* v = payload_->find(key);
  if (!v || !v->map()) return std::nullopt;
  return ZpUtils::dictionaryToJsonString(v->map());
}

std::optional<Value> ZPSAPI::sendGuarded(NuvariHttpRequest& request, const std::string& url) {
  try {
    return request.sendRequest(url);
  } catch (...) {
    return std::nullopt;
  }
}

void ZPSAPI::addRequestHeader(NuvariHttpRequest& r, const std::string& name) const {
  r.setObject(key(), "a");
  r.setObject(appVersion(), "av");
  r.setObject(ZpUtils::applicationBundleId(), "i");
  r.setObject(formatTwoDecimals(lag()), "lag");
  r.setObject(name, "n");
}

int32_t ZPSAPI::sendJudgedByStatus(const std::function<std::unique_ptr<NuvariHttpRequest>()>& build,
                                   const std::string& url) {
  int32_t outcome = kSendRetry;
  try {
    if (passIdentityGate()) {
      if (std::unique_ptr<NuvariHttpRequest> request = build()) {
        std::optional<Value> answer = sendGuarded(*request, url);
        if (answer) outcome = statusOk(*answer) ? kSendAccepted : kSendRefused;
      }
    }
  } catch (...) {
    outcome = kSendRetry;
  }
  setSent(outcome);
  return outcome;
}

bool ZPSAPI::statusOk(const Value& answer) {
  const Value* status = answer.get("status");
  return status && status->string() && *status->string() == "ok";
}

}  // namespace nuvari
