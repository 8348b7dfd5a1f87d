#include "requests/zp_custom_user_id_event.h"

#include "identity/device_facts.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/zp_event.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/zp_utils_values.h"

namespace nuvari {

ZPCustomUserIdEvent::ZPCustomUserIdEvent(std::string key, std::string secret)
    : ZPSAPI(std::move(key), std::move(secret)) {}

ZPCustomUserIdEvent::ZPCustomUserIdEvent(std::string key, std::string secret, const ReadBack& facts)
    : ZPSAPI(std::move(key), std::move(secret), facts) {}

std::string ZPCustomUserIdEvent::endpointUrl() { return getNuvariApiPrefix() + "set_device_for_custom_id"; }

std::unique_ptr<NuvariHttpRequest> ZPCustomUserIdEvent::buildRequest() const {
  auto request = std::make_unique<NuvariHttpRequest>(secret());
  NuvariHttpRequest& r = *request;
  addRequestHeader(r, ZpUtils::applicationName());
  r.setObject(std::string("iOS"), "p");
  r.setObject(std::string("plist"), "rt");
  r.setObject(ZpUtils::sdkVersion(), "sdk");
  setKeyspaceAndUniqueId(r);
  addUsesExtension(r);
  if (eventIndex()) r.setObject(std::to_string(*eventIndex()), "event_index");
  std::optional<std::string> customUserId = ZpUtils::getCustomUserId();
  if (!ZpUtils::isEmptyOrNull(customUserId)) r.setObject(customUserId, "custom_user_id");
  addRetryCountToRequest(r);
  r.setObject(payloadJson("global_properties"), "global_properties");
  return request;
}

int32_t ZPCustomUserIdEvent::send() {
  return sendJudgedByStatus([this] { return buildRequest(); }, endpointUrl());
}

bool ZPCustomUserIdEvent::writeToDatabase(ZPDB& db) { return ZPEvent::insertMarkerRow(db, *this, "CustomUserIdEvent"); }

bool ZPCustomUserIdEvent::deleteFromDatabase(ZPDB& db) { return ZPEvent::deleteEventRow(db, rowId()); }

std::string ZPCustomUserIdEvent::description() const {
  return "event {timestamp = " + std::to_string(timestamp()) +
         "; custom_user_id = " + ZpUtils::getCustomUserId().value_or("") + "}";
}

}  // namespace nuvari
