/*
 * Builds, sends and stores a single event, and offers the row helpers that other record classes
 * use to keep themselves in the same events table. prepareSend() may build and sign the request
 * ahead of time; send() takes that request over, checks that the state it was made from still
 * holds, and otherwise builds a new one. The outcome separates accepted, refused and worth
 * retrying. Inserts and deletes go through static functions, with marker rows (a fixed name, an
 * empty session and at most one text field) standing for records that are not plain events.
 */
#include "requests/zp_event.h"

#include <algorithm>

#include "config/feature_flags_manager.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "skan/skan_parameters.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

std::string textOr(const Map& map, std::string_view key, const char* fallback) {
  const Value* v = map.find(key);
  return v && v->string() ? *v->string() : std::string(fallback);
}

// The order of the columns is the order of the bind numbers 1 to 9 in insertEventRow(); change
// both together.
constexpr const char* kInsertEvent =
    "INSERT INTO events(sid, name, args, delta_t, unix_t, sequence, payload, event_index, journal_seq) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// A missing or wrongly typed text falls back to "unknown", or to "{}" for the arguments, while an
// empty string is kept as given. A missing delta or sequence becomes 0.
ZPEvent::ZPEvent(std::string key, std::string secret, const Map& dictionary)
    : ZPSAPI(std::move(key), std::move(secret)) {
  setSessionId(textOr(dictionary, "sessionId", "unknown"));
  const Value* delta = dictionary.find("delta");
  delta_ = delta ? delta->doubleValue() : 0.0;
  name_ = textOr(dictionary, "name", "unknown");
  arguments_ = textOr(dictionary, "arguments", "{}");
  const Value* sequence = dictionary.find("sequence");
  sequence_ = sequence ? static_cast<uint64_t>(sequence->integerValue()) : 0;
}

ZPEvent::ZPEvent(std::string key, std::string secret, const ReadBack& facts)
    : ZPSAPI(std::move(key), std::move(secret), facts) {}

ZPEvent::~ZPEvent() = default;

// A finished request together with the state it was built from, so that a later send can tell
// whether it may still be used. The builder is kept because it decodes the answer and can sign the
// query again.
struct ZPEvent::PreparedSend {
  std::unique_ptr<NuvariHttpRequest> builder;  // for the answer's decoding
  platform::HttpRequest http;
  std::string url;
  // What it was made from.
  const platform::Platform* platform = nullptr;
  uint64_t generation = 0;
  int64_t tracking = 0;
  std::string lag;
};

std::string ZPEvent::endpointUrl() { return getNuvariApiPrefix() + "event"; }

std::unique_ptr<NuvariHttpRequest> ZPEvent::buildRequest() const {
  auto request = std::make_unique<NuvariHttpRequest>(secret());
  NuvariHttpRequest& r = *request;
  addRequestHeader(r, name_);
  r.setObject(arguments_, "e");
  r.setObject(std::string("iOS"), "p");
  r.setObject(std::string("plist"), "rt");
  r.setObject(sessionId(), "s");
  r.setObject(formatTwoDecimals(delta_), "t");
  setKeyspaceAndUniqueId(r);
  addUsesExtension(r);
  r.setObject(std::to_string(sequence_), "seq");
  r.setObject(ZpUtils::sdkVersion(), "sdk");
  if (eventIndex()) r.setObject(std::to_string(*eventIndex()), "event_index");
  std::optional<std::string> customUserId = ZpUtils::getCustomUserId();
  if (!ZpUtils::isEmptyOrNull(customUserId)) r.setObject(customUserId, "custom_user_id");
  r.setObject(payloadJson("global_properties"), "global_properties");
  r.setObject(payloadJson("data_sharing_options"), "data_sharing_options");
  if (ZpUtils::isPlatformVersionAtLeast(14)) {
    r.setObject(std::to_string(ZpUtils::getTrackingAuthorizationValue()), "att_authorization_status");
  }
  // The ad-network block; totals come from the payload captured at creation.
  addSkanParameters(r, payload() ? &*payload() : nullptr);
  Map& params = r.getRequestParams();
  for (auto& [k, v] : NuvariFeatureFlagsManager::getRequestParams()) params.set(k, v);
  addRetryCountToRequest(r);
  return request;
}

// The generation is taken first so that a write during the build is noticed: if it is 5 at the
// start and 6 once the request is ready, the stored 5 no longer matches and the request is built
// again.
std::unique_ptr<ZPEvent::PreparedSend> ZPEvent::makePreparedSend() const {
  auto prepared = std::make_unique<PreparedSend>();
  // Read before the values it vouches for.
  prepared->generation = NuvariUserDefaultsManager::writeGeneration();
  prepared->platform = &platform::current();
  prepared->tracking = ZpUtils::getTrackingAuthorizationValue();
  prepared->url = endpointUrl();
  prepared->builder = buildRequest();
  if (!prepared->builder) return nullptr;
  prepared->lag = prepared->builder->getKey("lag").value_or("");
  prepared->http = prepared->builder->buildHttpRequest(prepared->url);
  return prepared;
}

bool ZPEvent::madeFromCurrentState(const PreparedSend& prepared) const {
  // Generation 0 never counts as current, so a request made under it is not reused.
  return prepared.generation != 0 && prepared.generation == NuvariUserDefaultsManager::writeGeneration() &&
         prepared.platform == &platform::current() &&
         prepared.tracking == ZpUtils::getTrackingAuthorizationValue() && prepared.url == endpointUrl();
}

bool ZPEvent::isCurrent(const PreparedSend& prepared) const {
  // The lag is compared as the formatted text the request carries, so a passage of time too short
  // to change that text does not make the request stale.
  return madeFromCurrentState(prepared) && prepared.lag == formatTwoDecimals(lag());
}

// Keeps a request that is still current and otherwise replaces it. It does not run the identity
// gate, so the key must already be established, and oversized arguments are left for send() to
// refuse. False only means that nothing is ready; send() can still build its own request.
bool ZPEvent::prepareSend() {
  try {
    if (prepared_ && isCurrent(*prepared_)) return true;
    prepared_.reset();
    if (NuvariUserDefaultsManager::writeGeneration() == 0 || !ZpID::isKeyEstablished(key(), secret()) ||
        ZpUtils::urlencodedLength(arguments_) > kMaxEncodedEventArguments) {
      return false;
    }
    prepared_ = makePreparedSend();
  } catch (...) {
    prepared_.reset();
  }
  return prepared_ != nullptr;
}

void ZPEvent::discardPreparedSend() { prepared_.reset(); }

bool ZPEvent::hasCurrentPreparedSend() const {
  try {
    return prepared_ && isCurrent(*prepared_);
  } catch (...) {
    return false;
  }
}

int32_t ZPEvent::sendWhileWaiting(const std::function<void()>& whileWaiting) {
  // Only the address is kept, so it must be cleared before the caller's function goes away. send()
  // turns a failure while sending into an outcome, which brings control back here to do that.
  whileWaiting_ = &whileWaiting;
  const int32_t outcome = send();
  whileWaiting_ = nullptr;
  return outcome;
}

int32_t ZPEvent::send() {
  // A request kept by prepareSend() serves this send only.
  std::unique_ptr<PreparedSend> prepared = std::move(prepared_);
  int32_t outcome = kSendRetry;
  try {
    if (!passIdentityGate()) {
      outcome = kSendRetry;
    } else if (const size_t length = ZpUtils::urlencodedLength(arguments_); length > kMaxEncodedEventArguments) {
      // A length equal to the limit is still sent; only a longer one ends here.
      outcome = kSendRefused;  // dropped for good, never retried
      NUVARI_LOG(Warn, "event '", name(), "' dropped: its arguments take ", length, " bytes encoded, more than ",
                 kMaxEncodedEventArguments);
    } else {
      // There are three cases: a missing or outdated request is built whole, one whose lag text
      // alone has changed gets a new URL, and one that still matches goes out untouched.
      if (!prepared || !madeFromCurrentState(*prepared)) {
        prepared = makePreparedSend();
      } else if (std::string lagNow = formatTwoDecimals(lag()); lagNow != prepared->lag) {
        // Only the lag moved (the answer before took a while): the query
        // carries it and is signed again; the body does not.
        prepared->builder->setObject(lagNow, "lag");
        prepared->http.url = prepared->builder->buildRequestUrl(prepared->url);
        prepared->lag = std::move(lagNow);
      }
      if (prepared) {
        // Static because work is a reference and needs an object that outlives this statement when
        // no callback was given.
        static const std::function<void()> kNoWork;
        const std::function<void()>& work = whileWaiting_ ? *whileWaiting_ : kNoWork;
        std::optional<Value> answer = prepared->builder->sendBuilt(prepared->url, prepared->http, work);
        // No answer at all means the event may be tried again, whereas an answer without an OK
        // status is a refusal. A request that could not be built leaves the initial retry outcome.
        if (!answer) {
          outcome = kSendRetry;
        } else if (statusOk(*answer)) {
          SkanManager::clearSkanError();
          outcome = kSendAccepted;
          setSent(outcome);
          SkanManager::handleSkanValuesFromResponse(*answer);
        } else {
          outcome = kSendRefused;
        }
      }
    }
  } catch (...) {
    outcome = kSendRetry;
  }
  setSent(outcome);
  return outcome;
}

bool ZPEvent::insertMarkerRow(ZPDB& db, ZPSAPI& record, const std::string& name, const std::string& args) {
  // Starts from the present row id, so that a failed insert hands the same id back to setRowId().
  // The empty session passed below is what markerText() checks for.
  int64_t newRow = record.rowId();
  const std::string payloadText = record.payloadText().value_or("{}");
  const bool ok = insertEventRow(db, "", name, args, 0, platform::current().clock->now(), 0, payloadText,
                                 record.eventIndex(), record.journalId(), newRow);
  record.setRowId(newRow);
  return ok;
}

std::string ZPEvent::markerArguments(const std::string& field, const std::string& value) {
  Map map;
  map.set(field, Value(value));
  return ZpUtils::dictionaryToJsonString(&map);
}

std::optional<std::string> ZPEvent::markerText(const ZPEvent& row, const std::string& name,
                                               const std::string& field) {
  // The checks are strict because an app's event could bear the same name. With the field
  // "custom_user_id", {"custom_user_id":"u7"} gives "u7", while a number as the value, a second
  // field or a non-empty session gives nullopt.
  if (row.name() != name || row.sessionId().value_or("") != "") return std::nullopt;
  Value parsed = ZpUtils::jsonStringToDictionary(std::string_view(row.arguments()));
  const Map* map = parsed.map();
  if (!map || map->size() != 1) return std::nullopt;
  const Value* value = map->find(field);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

// Copies what the record classes share. The OS and app versions are not among these, so the caller
// passes them through ReadBack when it constructs the record.
void ZPEvent::takeRowFacts(const ZPEvent& row, ZPSAPI& record) {
  record.setTimestamp(row.timestamp());
  record.setSessionId(row.sessionId());
  record.setRowId(row.rowId());
  record.setEventIndex(row.eventIndex());
  record.setPayload(row.payload());
}

bool ZPEvent::insertEventRow(ZPDB& db, const std::string& sid, const std::string& name,
                             const std::string& args, double delta, double unixT, int64_t sequence,
                             const std::string& payloadJson, const std::optional<int64_t>& eventIndex,
                             uint64_t journalId, int64_t& rowIdOut) {
  if (!db.eventReady()) return false;
  ZPStatement statement(db.get_connection(), kInsertEvent, ZPStatement::Reuse::Cached);
  if (!statement.ok()) return false;
  // Each bind runs only if the ones before it succeeded, so rc keeps the first error and the
  // insert is skipped after one.
  int rc = statement.bindText(1, sid);
  if (rc == SQLITE_OK) rc = statement.bindText(2, name);
  if (rc == SQLITE_OK) rc = statement.bindText(3, args);
  if (rc == SQLITE_OK) rc = statement.bindDouble(4, delta);
  if (rc == SQLITE_OK) rc = statement.bindDouble(5, unixT);
  if (rc == SQLITE_OK) rc = statement.bindInt(6, static_cast<int>(sequence));
  if (rc == SQLITE_OK) rc = statement.bindText(7, payloadJson);
  if (rc == SQLITE_OK && eventIndex) rc = statement.bindInt(8, static_cast<int>(*eventIndex));
  if (rc == SQLITE_OK && journalId != 0) rc = statement.bindInt64(9, static_cast<int64_t>(journalId));
  if (rc == SQLITE_OK) {
    int64_t newRow = 0;
    rc = statement.stepInsert(&newRow);
    // rowIdOut is written only after the insert has stepped successfully; before that the caller's
    // value stays untouched. The result of the reset then decides the return value.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      rowIdOut = newRow;
      rc = statement.reset();
    }
  }
  return rc == SQLITE_OK;
}

bool ZPEvent::deleteEventRow(ZPDB& db, int64_t rowId) {
  if (!db.eventReady()) return false;
  ZPStatement statement(db.get_connection(), "DELETE FROM events WHERE serial = ?", ZPStatement::Reuse::Cached);
  if (!statement.ok()) return false;
  int rc = statement.bindInt64(1, rowId);
  if (rc == SQLITE_OK) {
    rc = statement.step();
    // SQLite also reports a delete that matches no row as done, so deleting a row that is already
    // gone counts as success.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = statement.reset();
  }
  return rc == SQLITE_OK;
}

bool ZPEvent::deleteEventRows(ZPDB& db, std::vector<int64_t> rowIds) {
  // Sorting must come first, as both unique() and upper_bound() depend on it. For example {7, 0,
  // 5, 6, 6, -1, 9} becomes {5, 6, 7, 9}: duplicates go, and so do ids of 0 or less, which stand
  // for no row here.
  std::sort(rowIds.begin(), rowIds.end());
  rowIds.erase(std::unique(rowIds.begin(), rowIds.end()), rowIds.end());
  rowIds.erase(rowIds.begin(), std::upper_bound(rowIds.begin(), rowIds.end(), int64_t{0}));
  if (rowIds.empty()) return true;
  if (!db.eventReady()) return false;
  ZPStatement statement(db.get_connection(), "DELETE FROM events WHERE serial BETWEEN ? AND ?",
                        ZPStatement::Reuse::Cached);
  if (!statement.ok()) return false;
  bool ok = true;
  // Each pass deletes one run of consecutive ids. {5, 6, 7, 9} takes two statements, 5 to 7 and 9
  // to 9, and a gap always ends a run so that rows not asked for are not touched.
  for (size_t first = 0; first < rowIds.size();) {
    size_t last = first;
    while (last + 1 < rowIds.size() && rowIds[last + 1] == rowIds[last] + 1) ++last;
    int rc = statement.bindInt64(1, rowIds[first]);
    if (rc == SQLITE_OK) rc = statement.bindInt64(2, rowIds[last]);
    if (rc == SQLITE_OK) {
      rc = statement.step();
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = statement.reset();
    }
    // A failed run does not stop the others; the statement is reset for the next one and the
    // failure shows in the result.
    if (rc != SQLITE_OK) {
      ok = false;
      statement.reset();
    }
    first = last + 1;
  }
  return ok;
}

bool ZPEvent::writeToDatabase(ZPDB& db) {
  // Preset with the current id, since setRowId() below runs even after a failed insert.
  int64_t newRow = rowId();
  const std::string payloadJsonText = payloadText().value_or("{}");
  const bool ok = insertEventRow(db, sessionId().value_or(""), name_, arguments_, delta_, timestamp(),
                                 static_cast<int64_t>(sequence_), payloadJsonText, eventIndex(), journalId(), newRow);
  setRowId(newRow);
  return ok;
}

bool ZPEvent::deleteFromDatabase(ZPDB& db) { return deleteEventRow(db, rowId()); }

std::string ZPEvent::description() const {
  // Contains the full arguments, unlike the short text of describeRecord().
  return "event {name = " + name_ + "; sessionId = " + sessionId().value_or("") +
         "; delta = " + std::to_string(delta_) + "; timestamp = " + std::to_string(timestamp()) +
         "; arguments = " + arguments_ + "}";
}

}  // namespace nuvari
