/*
 * Reports the app's own user id in a request of its own, and keeps the record in the events table
 * as a specially named row. The id has two sources: the one captured when the record was made,
 * which writeToDatabase() puts in the row, and the one in the preferences, read while the request
 * is built. fromRow() turns such a row back into a record and makes idToSend() prefer the captured
 * id.
 */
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
namespace {

// writeToDatabase() stores these two strings and fromRow() compares against them, so after a
// change to either, rows already stored with an id are no longer recognized.
constexpr const char* kRowName = "CustomUserIdEvent";
constexpr const char* kIdField = "custom_user_id";

std::optional<std::string> storedId() {
  std::optional<std::string> id = ZpUtils::getCustomUserId();
  if (ZpUtils::isEmptyOrNull(id)) return std::nullopt;
  return id;
}

}  // namespace

ZPCustomUserIdEvent::ZPCustomUserIdEvent(std::string key, std::string secret)
    : ZPSAPI(std::move(key), std::move(secret)), madeWithId_(storedId()) {}

ZPCustomUserIdEvent::ZPCustomUserIdEvent(std::string key, std::string secret, const ReadBack& facts)
    : ZPSAPI(std::move(key), std::move(secret), facts) {}

std::shared_ptr<ZPCustomUserIdEvent> ZPCustomUserIdEvent::fromRow(const ZPEvent& row) {
  std::optional<std::string> id = ZPEvent::markerText(row, kRowName, kIdField);
  // A row that names no id ("{}": written by an earlier version, or when no
  // id was stored) is still this record.
  const bool bare = row.name() == kRowName && row.sessionId().value_or("") == "" && row.arguments() == "{}";
  // Arguments {"custom_user_id":"u7"} give the id "u7", and "{}" passes as a bare row; a row with
  // another name or a non-empty session is not this record.
  if (!id && !bare) return nullptr;
  auto record = std::make_shared<ZPCustomUserIdEvent>(row.key(), row.secret(),
                                                      ReadBack{row.osVersion(), row.appVersion()});
  ZPEvent::takeRowFacts(row, *record);
  // An empty id in the row is treated like none, which leaves madeWithId_ absent and lets
  // idToSend() fall back to the stored id.
  if (!ZpUtils::isEmptyOrNull(id)) record->setMadeWithId(std::move(id));
  record->setSendsMadeWithId(true);
  return record;
}

std::string ZPCustomUserIdEvent::endpointUrl() { return getNuvariApiPrefix() + "set_device_for_custom_id"; }

std::optional<std::string> ZPCustomUserIdEvent::idToSend() const {
  // Both conditions are needed: a bare row sets the flag but has no id of its own.
  if (sendsMadeWithId_ && madeWithId_) return madeWithId_;
  return storedId();
}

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
  if (std::optional<std::string> customUserId = idToSend()) r.setObject(customUserId, "custom_user_id");
  addRetryCountToRequest(r);
  r.setObject(payloadJson("global_properties"), "global_properties");
  return request;
}

int32_t ZPCustomUserIdEvent::send() {
  return sendJudgedByStatus([this] { return buildRequest(); }, endpointUrl());
}

bool ZPCustomUserIdEvent::writeToDatabase(ZPDB& db) {
  const std::string args = madeWithId_ ? ZPEvent::markerArguments(kIdField, *madeWithId_) : std::string("{}");
  return ZPEvent::insertMarkerRow(db, *this, kRowName, args);
}

bool ZPCustomUserIdEvent::deleteFromDatabase(ZPDB& db) { return ZPEvent::deleteEventRow(db, rowId()); }

std::string ZPCustomUserIdEvent::description() const {
  return "event {timestamp = " + std::to_string(timestamp()) +
         "; custom_user_id = " + idToSend().value_or("") + "}";
}

}  // namespace nuvari
