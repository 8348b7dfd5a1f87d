/*
 * Reports one session start, stores it in the sessions table and deletes it from there. send()
 * copies the record's captured facts into a SessionStartRecord, lets ZpID make the exchange, and
 * passes the answer to judgeStartAnswer(), which picks the outcome and, on success, updates the
 * process-wide purchase switches in ZpStore. Storing a session also clears the link held by
 * NuvariLinksUtils.
 */
#include "requests/zp_session.h"

#include "identity/zp_id.h"
#include "links/links_utils.h"
#include "platform/crypto.h"
#include "requests/record_environment.h"
#include "storage/zpdb.h"
#include "store/zp_store.h"
#include "util/zp_utils_values.h"

namespace nuvari {

ZPSession::ZPSession(std::string key, std::string secret) : ZPSAPI(std::move(key), std::move(secret)) {
  setSessionId(platform::newUuid());
}

// Makes no session id, unlike the other constructor: the reader must set the stored one.
ZPSession::ZPSession(std::string key, std::string secret, const ReadBack& facts)
    : ZPSAPI(std::move(key), std::move(secret), facts) {}

int32_t ZPSession::judgeStartAnswer(const std::optional<Value>& answer) {
  if (!answer) return kSendRetry;
  // Status "ok" without a "result" is refused too, and the ZpStore switches keep their earlier
  // values.
  if (!statusOk(*answer) || !answer->get("result")) return kSendRefused;
  const RecordEnvironment& env = recordEnvironment();
  // An unset callback counts as not allowed.
  const bool allowed = env.allowAutoIAPComplete && env.allowAutoIAPComplete();
  const Value* blocked = answer->get("block_iapauto");
  ZpStore::setServiceBlocksAutoTracking(blocked && blocked->boolValue());
  // Tracking needs the app's permission and no block from the service. With allowed true and
  // "block_iapauto" true it is switched off; with the entry absent it follows allowed.
  ZpStore::setAutoTrackingPurchases(allowed && !(blocked && blocked->boolValue()));
  const Value* restored = answer->get("restored_iap");
  ZpStore::setFiresRestoredTransactions(restored && restored->boolValue());
  return kSendAccepted;
}

int32_t ZPSession::send() {
  int32_t outcome = kSendRetry;
  try {
    if (passIdentityGate()) {
      SessionStartRecord record;
      record.appVersion = appVersion();
      record.timestamp = timestamp();
      record.sessionId = sessionId().value_or("");
      record.eventIndex = eventIndex();
      record.retryCount = retryCount();
      record.payload = payload().value_or(Map{});
      record.nuvariLink = nuvariLink_;
      outcome = judgeStartAnswer(ZpID::startSession(record, key(), secret()));
    }
  } catch (...) {
    // Also covers a throw from judging the answer, so the record stays due for another try.
    outcome = kSendRetry;
  }
  setSent(outcome);
  return outcome;
}

bool ZPSession::writeToDatabase(ZPDB& db) {
  if (!db.sessionReady()) return false;
  ZPStatement statement(db.get_connection(),
                        "INSERT INTO sessions(sid, os_version, app_version, nuvari_link, payload, "
                        "unix_t, event_index, journal_seq) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  if (!statement.ok()) return false;
  const std::string payloadJsonText = payloadText().value_or("{}");
  int rc = statement.bindOptionalText(1, sessionId());
  if (rc == SQLITE_OK) rc = statement.bindText(2, osVersion());
  if (rc == SQLITE_OK) rc = statement.bindText(3, appVersion());
  if (rc == SQLITE_OK) rc = statement.bindOptionalText(4, nuvariLink_);
  if (rc == SQLITE_OK) rc = statement.bindText(5, payloadJsonText);
  if (rc == SQLITE_OK) rc = statement.bindDouble(6, timestamp());
  // A missing index or a zero journal id leaves its parameter unbound, which SQLite inserts as
  // NULL.
  if (rc == SQLITE_OK && eventIndex()) rc = statement.bindInt(7, static_cast<int>(*eventIndex()));
  if (rc == SQLITE_OK && journalId() != 0) rc = statement.bindInt64(8, static_cast<int64_t>(journalId()));
  if (rc == SQLITE_OK) {
    int64_t newRow = 0;
    rc = statement.stepInsert(&newRow);
    // A finished step is not SQLITE_OK, so the result of reset() replaces it for the check below;
    // a failed step keeps its error code.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      setRowId(newRow);
      rc = statement.reset();
    }
  }
  // Returning here keeps the held link when the row was not stored.
  if (rc != SQLITE_OK) return false;
  // One link belongs to one stored session.
  NuvariLinksUtils::instance().clearNuvariLink();
  return true;
}

bool ZPSession::deleteFromDatabase(ZPDB& db) {
  if (!db.sessionReady()) return false;
  ZPStatement statement(db.get_connection(), "DELETE FROM sessions WHERE serial = ?");
  if (!statement.ok()) return false;
  int rc = statement.bindInt64(1, rowId());
  if (rc == SQLITE_OK) {
    rc = statement.step();
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = statement.reset();
  }
  // A serial that matches no row still completes the statement, so this is true then as well.
  return rc == SQLITE_OK;
}

std::string ZPSession::description() const {
  return "session {sessionId = " + sessionId().value_or("") +
         "; timestamp = " + std::to_string(timestamp()) + "}";
}

}  // namespace nuvari
