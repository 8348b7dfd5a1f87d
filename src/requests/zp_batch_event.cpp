/*
 * Packs event records into one request within a size budget, sends it, and deletes what the
 * members had stored. addEvent() writes each member's entry text up to the lag into heads_, which
 * runs parallel to events_; eventsParameter() later completes those texts with the lag at that
 * moment and, unless told otherwise, compresses the list. When the two vectors differ in length,
 * the entries are built from maps instead, so code that changes events_ must keep heads_ in step
 * or clear it. deleteFromDatabase() works from the member list and empties both vectors at its
 * end.
 */
#include "requests/zp_batch_event.h"

#include <zlib.h>

#include <cstdio>
#include <typeinfo>

#include "identity/device_facts.h"
#include "platform/platform.h"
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
  // Six decimals, so a timestamp of 12.5 gives "12.500000". The text must equal the key the count
  // was stored under, or the reset misses it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", record.timestamp());
  return buffer;
}

// The compact text of entryFor(event) up to and with the key of its "lag"
// value; nullopt when the entry has no compact text (a timestamp that is
// not finite).
std::optional<std::string> entryHead(const ZPEvent& event) {
  // Fields, their order and their encoding must follow entryFor(), since either path may supply an
  // entry. Name and arguments are percent-encoded first and only then written as JSON strings.
  const std::string name = ZpUtils::createUrlencode(event.name());
  const std::string arguments = ZpUtils::createUrlencode(event.arguments());
  const std::string session = event.sessionId().value_or("");
  std::string head;
  head.reserve(40 + session.size() + name.size() + arguments.size());
  head.append("{\"s\":");
  appendCompactString(session, head);
  head.append(",\"n\":");
  appendCompactString(name, head);
  head.append(",\"e\":");
  appendCompactString(arguments, head);
  head.append(",\"t\":");
  if (!appendCompactNumber(event.timestamp(), head)) return std::nullopt;
  head.append(",\"lag\":");
  return head;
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
  // The list is created by the first offer even if that record is then refused, so events() can be
  // present and empty.
  if (!events_) {
    events_.emplace();
    argumentsSize_ = kBatchInitialSize;
  }
  // A record of another class gives null here. A batch is a ZPEvent but answers false to
  // batchable(), so batches do not nest.
  auto event = std::dynamic_pointer_cast<ZPEvent>(record);
  if (!event || !event->batchable()) return false;
  try {
    // The entry's text is written once here, for the budget and for the
    // request; only its lag is written again when the batch is sent.
    const bool headsKept = heads_.size() == events_->size();
    // Once one member has no head, the two lengths stay different and later members get none
    // either; a head kept then would sit at the wrong index.
    std::optional<std::string> head = headsKept ? entryHead(*event) : std::nullopt;
    std::string text;
    if (head) {
      text = *head;
      if (!appendCompactNumber(event->lag(), text)) head.reset();
      text.push_back('}');
    }
    if (!head) text = newZpJSON(Value(entryFor(*event)));
    const size_t length = ZpUtils::urlencodedLength(text);
    // Each entry costs its encoded length plus 1. From the starting 17, an entry of 19982
    // characters just fits (17 + 19982 + 1 = 20000) and one of 19983 is refused. The test comes
    // before any change, so a refusal leaves the members and the count as they were.
    if (static_cast<size_t>(argumentsSize_) + length + 1 > static_cast<size_t>(kBatchBudget)) return false;
    argumentsSize_ += static_cast<int32_t>(length + 1);
    events_->push_back(std::move(event));
    if (head) heads_.push_back(std::move(*head));
    else heads_.clear();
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

std::optional<std::string> ZPBatchEvent::listFromHeads() const {
  if (!events_ || heads_.size() != events_->size()) return std::nullopt;
  // Only a reservation: 2 for the brackets, and 32 per entry for its lag, brace and comma. A
  // longer text would just make the string grow.
  size_t size = 2;
  for (const std::string& head : heads_) size += head.size() + 32;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  // Every member's lag as of one reading of the clock.
  const double now = platform::current().clock->now();
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(heads_[i]);
    if (!appendCompactNumber(now - (*events_)[i]->timestamp(), out)) return std::nullopt;
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The members and the size count are not carried over; the copy's first addEvent() sets the count
// to kBatchInitialSize.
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
  std::optional<std::string> list = listFromHeads();
  if (!noCompression_) {
    const std::string text = list ? std::move(*list) : newZpJSON(Value(batchedEvents()));
    // compress() reads the buffer's capacity from size and writes the real length back, hence the
    // resize after it. If it fails, the code falls through to the plain "events" form.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string compressed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                 reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) == Z_OK) {
      compressed.resize(size);
      const std::string encoded = ZpUtils::base64Encode(compressed);
      std::string out;
      out.reserve(encoded.size() + 20);
      out.append("{\"jz64events\":");
      appendCompactString(encoded, out);
      out.push_back('}');
      return out;
    }
    // The text was moved out of list above, so it has to be built again before the plain form can
    // use it.
    list = listFromHeads();
  }
  if (list) return "{\"events\":" + *list + "}";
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
  // Each build takes a new number, so building the same batch twice uses two; 0 is sent when no
  // source is set.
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
  // Plain event rows go by runs of consecutive serials (the members were
  // stored one after another as a rule); other records delete their own.
  db.runInTransaction([&] {
    std::vector<int64_t> rows;
    rows.reserve(events_->size());
    for (const auto& event : *events_) {
      const ZPEvent& member = *event;
      // Only the exact type ZPEvent joins the shared delete. A class derived from it may override
      // deleteFromDatabase(), and the else branch respects that.
      if (typeid(member) == typeid(ZPEvent)) rows.push_back(member.rowId());
      else event->deleteFromDatabase(db);
    }
    ZPEvent::deleteEventRows(db, std::move(rows));
  });
  for (const auto& event : *events_) {
    if (event->retryCounter() != RetryCounter::Unwritten) ZpUtils::resetRetryCountForKey(retryKeyFor(*event));
  }
  // Cleared together so that their lengths agree again. events_ stays present but empty, so a
  // second call has no members to work on.
  events_->clear();
  heads_.clear();
  return true;
}

}  // namespace nuvari
