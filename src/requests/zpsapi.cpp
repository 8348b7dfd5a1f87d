/*
 * Holds what the request records share: the facts captured at creation, the payload in its map and
 * text forms, common request parameters, and the identity gate with status judging. A new record
 * shares a payload cached per thread, while one read back starts without any until its reader sets
 * it. The map is copied out when first read, and changing it drops the shared copy so that the
 * stored text follows the change. sendJudgedByStatus() runs gate, build, exchange and judging in
 * that order.
 */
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

Map buildPayload() {
  Map payload;
  payload.set("global_properties", ZpUtils::getGlobalProperties());
  if (SkanManager::isSkanEnabled()) {
    // Empty window totals are never sent, so they are left out here.
    for (const auto& [key, totals] : *SkanManager::getRevenueTotalsForPayload()) payload.set(key, totals);
  }
  // Without a stored choice the entry is left out, so "not chosen" stays distinct from a stored
  // false.
  if (std::optional<bool> limit = ZpUtils::getLimitDataSharing()) {
    payload.set("data_sharing_options", Map{{"limit_data_sharing", *limit}});
  }
  return payload;
}

std::shared_ptr<const ZPSAPI::CapturedPayload> makeCaptured() {
  auto captured = std::make_shared<ZPSAPI::CapturedPayload>();
  captured->map = buildPayload();
  // The text is made from the captured map itself, so the two forms agree.
  captured->json = ZpUtils::dictionaryToJsonString(&captured->map);
  return captured;
}

// Every record captures the same payload until a global property, the
// data-sharing choice, the revenue totals, the conversion-value switch or
// the platform changes: each thread keeps the one it made last, with the
// versions it was made under (read before the values, so that a change
// meanwhile makes the next record capture afresh). Kept per thread, the
// shared pointer's count is touched by its own thread only.
std::shared_ptr<const ZPSAPI::CapturedPayload> capturePayload() {
  struct Last {
    const platform::Platform* platform = nullptr;
    uint64_t prefs = 0;
    uint64_t totals = 0;
    bool skan = false;
    std::shared_ptr<const ZPSAPI::CapturedPayload> payload;
  };
  thread_local Last last;
  const platform::Platform* installed = &platform::current();
  const uint64_t prefs = NuvariUserDefaultsManager::cachedGeneration();
  const uint64_t totals = SkanManager::revenueTotalsVersion();
  const bool skan = SkanManager::isSkanEnabled();
  if (prefs == 0) return makeCaptured();  // values other processes change: read every time
  // With versions 7 and 2 kept, a call that reads 7 and 2 shares the old payload, and one that
  // reads 8 and 2 makes a new one. Records made earlier still hold the payload they captured.
  if (!last.payload || last.platform != installed || last.prefs != prefs || last.totals != totals ||
      last.skan != skan) {
    // Made before the versions are stored: if this throws, the old versions stay and the next call
    // tries again.
    last.payload = makeCaptured();
    last.platform = installed;
    last.prefs = prefs;
    last.totals = totals;
    last.skan = skan;
  }
  return last.payload;
}

}  // namespace

// 1.5 gives "1.50". Text beyond 63 characters is cut to fit the buffer.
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
      captured_(capturePayload()) {}

// captured_ stays null, so payload() is absent until the reader sets one. The timestamp is a
// placeholder for the stored time.
ZPSAPI::ZPSAPI(std::string key, std::string secret, const ReadBack& facts)
    : key_(std::move(key)),
      secret_(std::move(secret)),
      timestamp_(platform::current().clock->now()),
      osVersion_(facts.osVersion),
      appVersion_(facts.appVersion),
      retryCounter_(RetryCounter::ReadBack) {}

// captured_ is kept after the copy, so payloadText() can still return the shared text without
// building it again.
const std::optional<Map>& ZPSAPI::payload() const {
  if (captured_ && !payload_) payload_ = captured_->map;
  return payload_;
}

std::optional<Map>& ZPSAPI::mutablePayload() {
  // Copies the shared map into payload_ first; dropping captured_ before that would lose the
  // contents.
  payload();
  captured_.reset();  // the caller may change it
  return payload_;
}

void ZPSAPI::setPayload(std::optional<Map> p) {
  // If captured_ stayed, payloadText() would return the old text, and setting nullopt would bring
  // the old map back on the next read.
  captured_.reset();
  payload_ = std::move(p);
}

void ZPSAPI::setPayloadFromText(std::string_view text) {
  struct Last {
    std::string text;
    std::shared_ptr<const CapturedPayload> payload;
  };
  thread_local Last last;
  // The null check makes the first call parse even when its text equals the initial empty
  // last.text.
  if (!last.payload || last.text != text) {
    auto parsed = std::make_shared<CapturedPayload>();
    Value value = ZpUtils::jsonStringToDictionary(text);
    if (Map* map = value.map()) parsed->map = std::move(*map);
    // The text it is stored and journaled with again, as payloadText()
    // would write it from the map.
    parsed->json = ZpUtils::dictionaryToJsonString(&parsed->map);
    last.payload = std::move(parsed);
    last.text.assign(text);
  }
  // payload() copies only when payload_ is empty, so an older map left here would hide the new
  // one.
  payload_.reset();
  captured_ = last.payload;
}

std::optional<std::string> ZPSAPI::payloadText() const {
  if (const std::string* text = capturedPayloadText()) return *text;
  if (!payload_) return std::nullopt;
  return ZpUtils::dictionaryToJsonString(&*payload_);
}

const std::string* ZPSAPI::capturedPayloadText() const { return captured_ ? &captured_->json : nullptr; }

ReadBack ZPSAPI::currentFacts() {
  return ReadBack{ZpUtils::systemVersion(), ZpUtils::applicationVersion()};
}

// Created at 100.0 and read at 103.5 gives 3.5; a clock set back before the timestamp gives a
// negative value.
double ZPSAPI::lag() const { return platform::current().clock->now() - timestamp_; }

void ZPSAPI::addRetryCountToRequest(NuvariHttpRequest& request) const {
  // A count of 3 adds nothing; a count of 4 sends "4".
  if (retryCount_ && *retryCount_ > 3) request.setObject(std::to_string(*retryCount_), "rc");
}

void ZPSAPI::setKeyspaceAndUniqueId(NuvariHttpRequest& request) const {
  request.setObject(ZpID::keySpace(), "k");
  request.setObject(ZpID::uniqueId(), "u");
  const std::optional<std::string> idfv = ZpUtils::IDFV();
  request.setObject(idfv, "idfv");
  std::optional<Value> previous = NuvariUserDefaultsManager::getObject("pidfv");
  // A stored "A" is sent when the current value is "B" or absent, and left out when it is also
  // "A".
  if (previous && previous->string() && (!idfv || *previous->string() != *idfv)) {
    request.setObject(*previous->string(), "pidfv");
  }
}

bool ZPSAPI::passIdentityGate() const {
  // loadDeviceKeys() is the fallback, called when initKey() returns false.
  if (ZpID::initKey(key_, secret_)) return true;
  return ZpID::loadDeviceKeys();
}

void ZPSAPI::addUsesExtension(NuvariHttpRequest& request) {
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  if (config && config->supportAppExtension() && !ZpUtils::isEmptyOrNull(config->appGroupName())) {
    request.setObject(std::string("1"), "usesExtension");
  }
}

// Gives nullopt when the payload is absent, the entry is missing or it is not a map. Reading
// through payload() copies a shared map into this record.
std::optional<std::string> ZPSAPI::payloadJson(std::string_view key) const {
  const std::optional<Map>& held = payload();
  if (!held) return std::nullopt;
  const Value* v = held->find(key);
  if (!v || !v->map()) return std::nullopt;
  return ZpUtils::dictionaryToJsonString(v->map());
}

std::optional<Value> ZPSAPI::sendGuarded(NuvariHttpRequest& request, const std::string& url) {
  try {
    return request.sendRequest(url);
  } catch (...) {
    // A throw becomes "no answer", which sendJudgedByStatus() reports as a retry.
    return std::nullopt;
  }
}

void ZPSAPI::addRequestHeader(NuvariHttpRequest& r, const std::string& name) const {
  r.setObject(key(), "a");
  r.setObject(appVersion(), "av");
  r.setObject(ZpUtils::applicationBundleId(), "i");
  // The lag is fixed when the request is built, so a request kept for later carries an older
  // value.
  r.setObject(formatTwoDecimals(lag()), "lag");
  r.setObject(name, "n");
}

int32_t ZPSAPI::sendJudgedByStatus(const std::function<std::unique_ptr<NuvariHttpRequest>()>& build,
                                   const std::string& url) {
  // Retry is the starting value, so a closed gate, a null request and a missing answer all end as
  // -1. Once an answer arrives it is 1 for status "ok" and 0 otherwise.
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
  // Placed after the try block so that the outcome is kept on the failure paths too.
  setSent(outcome);
  return outcome;
}

bool ZPSAPI::statusOk(const Value& answer) {
  const Value* status = answer.get("status");
  // A missing status or one that is not a string counts as not ok, and the comparison is
  // case-sensitive.
  return status && status->string() && *status->string() == "ok";
}

}  // namespace nuvari
