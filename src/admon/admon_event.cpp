/*
 * Sends one admon event to the "event" endpoint and keeps it as a row of admon_batch_events. send
 * passes the identity gate and the size limit, then queues the request from buildRequest; the
 * answer goes to the handler and, if its status is ok, on to SkanManager. The database methods
 * return false without a batching key or before admonEventReady, and that key is how update and
 * delete find the row again.
 */
#include "admon/admon_event.h"

#include "platform/platform.h"
#include "platform/property_list.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "storage/zpdb.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

constexpr const char* kInsertAdmon =
    "INSERT INTO admon_batch_events(sid, name, args, delta_t, unix_t, sequence, payload, batchField, "
    "event_index, debug) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateAdmon = "UPDATE admon_batch_events SET args=? WHERE batchField=?";
constexpr const char* kDeleteAdmon = "DELETE FROM admon_batch_events WHERE batchField = ?";

constexpr const char* kWindowTotalKeys[] = {
    "p0_total_iap_revenue",   "p1_total_iap_revenue",   "p2_total_iap_revenue",
    "p0_total_admon_revenue", "p1_total_admon_revenue", "p2_total_admon_revenue",
};

// Steps a bound statement and resets it after a row or done; true when the
// last result is success.
bool stepAndReset(ZPStatement& statement, int rc, int64_t* rowId = nullptr) {
  // rc brings in the outcome of the binds, so a failed bind skips the step and gives false. A row
  // or done is not yet success: the result of reset decides.
  if (rc == SQLITE_OK) {
    int64_t newRow = 0;
    rc = rowId ? statement.stepInsert(&newRow) : statement.step();
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      if (rowId) *rowId = newRow;
      rc = statement.reset();
    }
  }
  return rc == SQLITE_OK;
}

}  // namespace

NXAdmonEvent::NXAdmonEvent(std::string key, std::string secret, const Map& dictionary)
    : ZPEvent(std::move(key), std::move(secret), dictionary) {}

NXAdmonEvent::NXAdmonEvent(std::string key, std::string secret, const ReadBack& facts)
    : ZPEvent(std::move(key), std::move(secret), facts) {}

std::string NXAdmonEvent::endpointUrl() { return alternateApiBaseUrl() + "event"; }

std::unique_ptr<NuvariHttpRequest> NXAdmonEvent::buildRequest() const {
  std::unique_ptr<NuvariHttpRequest> request = ZPEvent::buildRequest();
  if (!request) return request;
  if (debug_) request->setObject(std::string("true"), "_de");
  // Drops whatever index the base request set, so an event without one sends none; index 7 goes
  // out as "a7".
  request->removeKey("event_index");
  if (eventIndex()) request->setObject("a" + std::to_string(*eventIndex()), "event_index");
  for (const char* key : kWindowTotalKeys) request->removeKey(key);
  return request;
}

int32_t NXAdmonEvent::send() {
  requestQueued_ = false;
  try {
    if (!passIdentityGate()) {
      setSent(kSendRetry);
      return kSendRetry;
    }
    // The limit applies to the encoded text, which can be longer than the arguments; a length
    // equal to the limit still passes.
    if (ZpUtils::createUrlencode(arguments()).size() > kMaxEncodedEventArguments) {
      setSent(kSendRefused);
      return kSendRefused;
    }
    std::unique_ptr<NuvariHttpRequest> request = buildRequest();
    if (!request) return kSendRefused;
    // The callback holds its own copy of handler_ and does not touch this event, which may be gone
    // when the answer arrives. Without a handler the answer is dropped undecoded.
    request->sendAsyncRequest(endpointUrl(), [handler = handler_](platform::HttpResult result) {
      if (!handler) return;
      if (!result.ok()) {
        handler(std::nullopt, result.error.empty() ? std::string("no answer") : result.error);
        return;
      }
      std::optional<Value> answer = platform::decodePropertyList(result.response->body);
      if (!answer) {
        handler(std::nullopt, std::string("the answer is no property list"));
        return;
      }
      handler(answer, std::nullopt);
      if (answer->isMap() && statusOk(*answer)) SkanManager::handleSkanValuesFromResponse(*answer);
    });
    requestQueued_ = true;
  } catch (...) {
    // Building or queueing the request failed: nothing was sent.
  }
  // Reached after queueing as well as after a failure, so requestQueued_ tells the two apart, not
  // the return value.
  return kSendRefused;
}

bool NXAdmonEvent::writeToDatabase(ZPDB& db) {
  if (!batchingKey_ || !db.admonEventReady()) return false;
  ZPStatement statement(db.get_connection(), kInsertAdmon);
  if (!statement.ok()) return false;
  const std::string payloadJsonText = payloadText().value_or("{}");
  // The first failing bind stays in rc and skips the rest. Positions 1 to 10 follow the column
  // list of kInsertAdmon, so both must change together.
  int rc = statement.bindText(1, sessionId().value_or(""));
  if (rc == SQLITE_OK) rc = statement.bindText(2, name());
  if (rc == SQLITE_OK) rc = statement.bindText(3, arguments());
  if (rc == SQLITE_OK) rc = statement.bindDouble(4, delta());
  if (rc == SQLITE_OK) rc = statement.bindDouble(5, timestamp());
  if (rc == SQLITE_OK) rc = statement.bindInt(6, static_cast<int>(sequence()));
  if (rc == SQLITE_OK) rc = statement.bindText(7, payloadJsonText);
  if (rc == SQLITE_OK) rc = statement.bindText(8, *batchingKey_);
  // Left unbound when there is no index, which SQLite stores as NULL.
  if (rc == SQLITE_OK && eventIndex()) rc = statement.bindInt(9, static_cast<int>(*eventIndex()));
  if (rc == SQLITE_OK) rc = statement.bindInt(10, debug_ ? 1 : 0);
  int64_t newRow = 0;
  const bool ok = stepAndReset(statement, rc, &newRow);
  if (ok) setRowId(newRow);
  return ok;
}

bool NXAdmonEvent::updateToDatabase(ZPDB& db) {
  if (!batchingKey_ || !db.admonEventReady()) return false;
  ZPStatement statement(db.get_connection(), kUpdateAdmon);
  if (!statement.ok()) return false;
  int rc = statement.bindText(1, arguments());
  if (rc == SQLITE_OK) rc = statement.bindText(2, *batchingKey_);
  // A key that matches no row still ends in done, so true means the statement ran, not that a row
  // changed.
  return stepAndReset(statement, rc);
}

bool NXAdmonEvent::deleteFromDatabase(ZPDB& db) {
  if (!batchingKey_ || !db.admonEventReady()) return false;
  ZPStatement statement(db.get_connection(), kDeleteAdmon);
  if (!statement.ok()) return false;
  return stepAndReset(statement, statement.bindText(1, *batchingKey_));
}

}  // namespace nuvari
