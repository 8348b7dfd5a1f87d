/*
 * Sends one consent operation to the service and can store it as a marker row of the events table.
 * send() hands buildRequest() to the base class, which runs it after the identity gate and turns
 * the answer into an outcome. writeToDatabase() and fromRow() are a pair: both use the same row
 * name and argument field, so a stored operation reads back as a consent record.
 */
#include "requests/zp_gdpr_event.h"

#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/zp_event.h"
#include "storage/zpdb.h"
#include "util/zp_utils_values.h"

namespace nuvari {

ZPGDPREvent::ZPGDPREvent(std::string key, std::string secret, std::string op)
    : ZPSAPI(std::move(key), std::move(secret)), op_(std::move(op)) {}

ZPGDPREvent::ZPGDPREvent(std::string key, std::string secret, const ReadBack& facts, std::string op)
    : ZPSAPI(std::move(key), std::move(secret), facts), op_(std::move(op)) {}

std::string ZPGDPREvent::endpointUrl() { return alternateApiBaseUrl() + "opengdpr"; }

std::unique_ptr<NuvariHttpRequest> ZPGDPREvent::buildRequest() const {
  auto request = std::make_unique<NuvariHttpRequest>(secret());
  NuvariHttpRequest& r = *request;
  r.setObject(op_, "op");
  r.setObject(key(), "a");
  r.setObject(ZpID::keySpace(), "k");
  r.setObject(ZpID::uniqueId(), "u");
  r.setObject(ZpUtils::applicationBundleId(), "i");
  r.setObject(std::string("iOS"), "p");
  r.setObject(std::string("plist"), "rt");
  r.setObject(ZpUtils::sdkVersion(), "sdk");
  addUsesExtension(r);
  if (eventIndex()) r.setObject(std::to_string(*eventIndex()), "event_index");
  r.setObject(payloadJson("global_properties"), "global_properties");
  addRetryCountToRequest(r);
  return request;
}

int32_t ZPGDPREvent::send() {
  // The request is built in a callback so that the key space and unique id are read after the gate
  // has passed.
  return sendJudgedByStatus([this] { return buildRequest(); }, endpointUrl());
}

namespace {
// Both strings are part of the stored data: changing either would make fromRow() miss rows already
// written.
constexpr const char* kRowName = "GDPREvent";
constexpr const char* kOpField = "op";
}  // namespace

bool ZPGDPREvent::writeToDatabase(ZPDB& db) {
  return ZPEvent::insertMarkerRow(db, *this, kRowName, ZPEvent::markerArguments(kOpField, op_));
}

std::shared_ptr<ZPGDPREvent> ZPGDPREvent::fromRow(const ZPEvent& row) {
  std::optional<std::string> op = ZPEvent::markerText(row, kRowName, kOpField);
  if (!op || op->empty()) return nullptr;
  // This constructor captures no payload; takeRowFacts() then supplies the stored one.
  const ReadBack facts{row.osVersion(), row.appVersion()};
  auto record = std::make_shared<ZPGDPREvent>(row.key(), row.secret(), facts, std::move(*op));
  ZPEvent::takeRowFacts(row, *record);
  return record;
}

bool ZPGDPREvent::deleteFromDatabase(ZPDB& db) { return ZPEvent::deleteEventRow(db, rowId()); }

std::string ZPGDPREvent::description() const { return "GDPR event {op = " + op_ + "}"; }

}  // namespace nuvari
