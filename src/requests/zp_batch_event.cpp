#include "requests/zp_batch_event.h"

#include <zlib.h>

#include <cstdio>

#include "identity/device_facts.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/record_environment.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

// The name under which the engine keeps a record's persisted retry count.
std::string retryKeyFor(const ZPSAPI& record) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", record.timestamp());
  return buffer;
}

}  // namespace

ZPBatchEvent::ZPBatchEvent(std::string key, std::string secret, const Map& dictionary)
    : ZPEvent(std::move(key), std::move(secret), dictionary) {}

Map ZPBatchEvent::entryFor(const ZPEvent& event) {
  Map entry;
  entry.reserve(5);
  entry.set("s", event.sessionId().value_or(""));
  entry.set("n", ZpUtils::createUrlencode(event.name()));
  entry.set("e", ZpUtils::createUrlencode(event.arguments()));
  entry.set("t", event.timestamp());
  entry.set("lag", event.lag());
  return entry;
}

bool ZPBatchEvent::addEvent(const std::shared_ptr<QueueItem>& record) {
  if (!events_) {
    events_.emplace();
    argumentsSize_ = kBatchInitialSize;
  }
  auto event = std::dynamic_pointer_cast<ZPEvent>(record);
  if (!event || !event->batchable()) return false;
  try {
    const size_t length = ZpUtils::urlencodedLength(newZpJSON(Value(entryFor(*event))));
    if (static_cast<size_t>(argumentsSize_) + length + 1 > static_cast<size_t>(kBatchBudget)) return false;
    argumentsSize_ += static_cast<int32_t>(length + 1);
    events_->push_back(std::move(event));
    return true;
  } catch (...) {
    return false;
  }
}

List ZPBatchEvent::batchedEvents() const {
  List entries;
  if (!events_) return entries;
  entries.reserve(events_->size());
  for (const auto& event : *events_) entries.emplace_back(entryFor(*event));
  return entries;
}

std::shared_ptr<ZPBatchEvent> ZPBatchEvent::copyEmpty() const {
  Map dictionary{{"sessionId", sessionId().value_or("")},
                 {"delta", delta()},
                 {"name", "__batchevent__"},
                 {"arguments", "{}"}};
  auto copy = std::make_shared<ZPBatchEvent>(key(), secret(), dictionary);
  copy->setNoCompression(noCompression_);
  return copy;
}

std::string ZPBatchEvent::eventsParameter() const {
  if (!noCompression_) {
    const std::string text = newZpJSON(Value(batchedEvents()));
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string compressed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                 reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) == Z_OK) {
      compressed.resize(size);
      return newZpJSON(Value(Map{{"jz64events", ZpUtils::base64Encode(compressed)}}));
    }
  }
  return newZpJSON(Value(Map{{"events", Value(batchedEvents())}}));
}

std::string ZPBatchEvent::batchEndpointUrl() { return alternateApiBaseUrl() + "event"; }

std::unique_ptr<NuvariHttpRequest> ZPBatchEvent::buildRequest() const {
  auto request = std::make_unique<NuvariHttpRequest>(secret());
  NuvariHttpRequest& r = *request;
  addRequestHeader(r, name());
  r.setObject(std::string("iOS"), "p");
  r.setObject(std::string("plist"), "rt");
  r.setObject(sessionId(), "s");
  r.setObject(formatTwoDecimals(delta()), "t");
  setKeyspaceAndUniqueId(r);
  addUsesExtension(r);
  const RecordEnvironment& env = recordEnvironment();
  const uint64_t sequence = env.nextSequenceNumber ? env.nextSequenceNumber() : 0;
  r.setObject(std::to_string(sequence), "seq");
  r.setObject(ZpUtils::sdkVersion(), "sdk");
  if (eventIndex()) r.setObject(std::to_string(*eventIndex()), "event_index");
  std::optional<std::string> customUserId = ZpUtils::getCustomUserId();
  if (!ZpUtils::isEmptyOrNull(customUserId)) r.setObject(customUserId, "custom_user_id");
  std::optional<std::string> deviceType = ZpUtils::getDeviceType();
  if (!ZpUtils::isEmptyOrNull(deviceType)) r.setObject(deviceType, "device_type");
  r.setObject(payloadJson("global_properties"), "global_properties");
  r.setObject(eventsParameter(), "e");
  addRetryCountToRequest(r);
  return request;
}

int32_t ZPBatchEvent::send() {
  return sendJudgedByStatus([this] { return buildRequest(); }, batchEndpointUrl());
}

bool ZPBatchEvent::writeToDatabase(ZPDB&) { return true; }

bool ZPBatchEvent::deleteFromDatabase(ZPDB& db) {
  if (!events_) return true;
  // One commit for all member rows; the members' retry counters go too,
  // since a batched event is never sent on its own again.
  db.runInTransaction([&] {
    for (const auto& event : *events_) event->deleteFromDatabase(db);
  });
  for (const auto& event : *events_) {
    if (event->retryCounter() != RetryCounter::Unwritten) ZpUtils::resetRetryCountForKey(retryKeyFor(*event));
  }
  events_->clear();
  return true;
}

}  // namespace nuvari
