// The base of every request record and the two interfaces the delivery
// engine sees of a record. A record is owned by one thread at a time (its
// creator, then the event thread, then the API thread) and has no lock; it is
// handed between threads as std::shared_ptr through the queues, whose locks
// order the hand-over. Records are compared by identity (pointer equality).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nuvari/value.h"

namespace nuvari {

class ZPDB;
class NuvariHttpRequest;

// Anything that travels through a delivery queue.
class QueueItem {
 public:
  virtual ~QueueItem() = default;
};

// A control message for a delivery thread (for example a request to send
// the current batch now); the words are defined by the engine.
struct ControlWord : QueueItem {
  ControlWord() = default;
  explicit ControlWord(std::string w) : word(std::move(w)) {}
  std::string word;
};

// Send outcomes kept in `sent`.
inline constexpr int32_t kSendAccepted = 1;   // service answered "status" "ok"
inline constexpr int32_t kSendRefused = 0;    // answered otherwise, or refused to send
inline constexpr int32_t kSendRetry = -1;     // no usable answer; try again later

// What the API thread uses of a record.
class ZPAPIEvent {
 public:
  virtual ~ZPAPIEvent() = default;
  // Builds, signs and sends the record's request; blocks for the exchange.
  // Returns (and keeps in sent()) 1, 0 or -1 as above. Never throws.
  virtual int32_t send() = 0;
  // send(), running `work` once on this thread while the exchange travels,
  // for a record whose exchange can overlap other work; the default sends
  // without running it.
  virtual int32_t sendWhileWaiting(const std::function<void()>& work) {
    (void)work;
    return send();
  }
  // Whether the event thread may put the record into a batch.
  virtual bool batchable() const = 0;
  // Row id in the record's table; 0 when never stored.
  virtual int64_t rowId() const = 0;
  virtual void setRowId(int64_t rowId) = 0;
  // Outcome of the last send(); 0 before any.
  virtual int32_t sent() const = 0;
  virtual void setSent(int32_t sent) = 0;
  // Builds and signs now the request the next send() would make and keeps it
  // for that send, so that the API thread can build it while the record
  // before travels. The send uses it only while nothing it was made from
  // changed. False when the record keeps none (the default: send() builds).
  virtual bool prepareSend() { return false; }
  // Drops a request prepareSend() kept.
  virtual void discardPreparedSend() {}
};

// What the event and API threads use to store and remove a record.
class ZPAPIDatabase {
 public:
  virtual ~ZPAPIDatabase() = default;
  // Stores the record as a new row and sets rowId; true when stored. Works
  // inside and outside a transaction opened with ZPDB::runInTransaction.
  virtual bool writeToDatabase(ZPDB& db) = 0;
  // Deletes the record's row; true when the delete statement completed.
  virtual bool deleteFromDatabase(ZPDB& db) = 0;
  virtual bool writable() const = 0;
  virtual bool deletable() const = 0;
  // Records that can rewrite their stored row answer true here.
  virtual bool hasUpdateToDatabase() const { return false; }
  virtual bool updateToDatabase(ZPDB& /*db*/) { return false; }
};

// Facts given to records made from stored rows, read once per reader call
// instead of once per row.
struct ReadBack {
  std::string osVersion;
  std::string appVersion;
};

// The base of all records: captures at creation the facts that travel with
// the request however late it is sent.
class ZPSAPI : public QueueItem, public ZPAPIEvent, public ZPAPIDatabase {
 public:
  // Sets key and secret; timestamp = now; osVersion, appVersion and a new
  // payload ("global_properties", revenue totals when conversion values are
  // on, "data_sharing_options" when the choice was stored).
  ZPSAPI(std::string key, std::string secret);
  // For a record made from a stored row: timestamp = now, the given
  // versions, no payload (the reader sets the stored one).
  ZPSAPI(std::string key, std::string secret, const ReadBack& facts);
  ~ZPSAPI() override = default;
  // The versions a record made now would capture (for readers of rows).
  static ReadBack currentFacts();
  ZPSAPI(const ZPSAPI&) = delete;
  ZPSAPI& operator=(const ZPSAPI&) = delete;

  const std::string& key() const { return key_; }
  void setKey(std::string key) { key_ = std::move(key); }
  const std::string& secret() const { return secret_; }
  void setSecret(std::string secret) { secret_ = std::move(secret); }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double t) { timestamp_ = t; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  void setSessionId(std::optional<std::string> id) { sessionId_ = std::move(id); }
  const std::string& osVersion() const { return osVersion_; }
  void setOsVersion(std::string v) { osVersion_ = std::move(v); }
  const std::string& appVersion() const { return appVersion_; }
  void setAppVersion(std::string v) { appVersion_ = std::move(v); }
  // Absent only for a record read back from a row whose payload was NULL.
  // A record made now shares the payload its thread captured last while
  // nothing in it changed; the map is copied out on the first call here.
  const std::optional<Map>& payload() const;
  std::optional<Map>& mutablePayload();
  void setPayload(std::optional<Map> p);
  // The payload read from its stored text (a map; anything else reads as an
  // empty one). Records read back one after another mostly carry the same
  // text: each thread parses the text it saw last only once and shares it.
  void setPayloadFromText(std::string_view text);
  // The payload as the JSON text stored and journaled with the record
  // (dictionaryToJsonString of payload()); absent with the payload.
  std::optional<std::string> payloadText() const;
  // The shared text of a captured payload not copied out yet, or nullptr
  // (then payloadText() builds it).
  const std::string* capturedPayloadText() const;

  // A captured payload and its JSON text, made once for many records.
  struct CapturedPayload {
    Map map;
    std::string json;
  };
  const std::optional<int64_t>& eventIndex() const { return eventIndex_; }
  void setEventIndex(std::optional<int64_t> i) { eventIndex_ = i; }
  const std::optional<int64_t>& retryCount() const { return retryCount_; }
  void setRetryCount(std::optional<int64_t> c) { retryCount_ = c; }
  // Where the record's persisted retry counter stands. A record taken by the
  // event thread in this process counts its first attempt in memory only
  // (Unwritten): the preference store holds nothing for it until an attempt
  // fails, so a delivery at the first attempt writes no preference at all.
  // A record made from a stored row (ReadBack) was taken by an earlier
  // taker whose count may not have been written: an absent counter counts
  // as that one attempt.
  enum class RetryCounter { Stored, Unwritten, ReadBack };
  RetryCounter retryCounter() const { return retryCounter_; }
  void setRetryCounter(RetryCounter state) { retryCounter_ = state; }
  // The journal position the record came from (0: it did not come through
  // the journal). Stored with its row, so that a replay stores it once.
  uint64_t journalId() const { return journalId_; }
  void setJournalId(uint64_t id) { journalId_ = id; }

  // Seconds from creation to now.
  double lag() const;

  // Stores "rc" when the retry count is present and above 3.
  void addRetryCountToRequest(NuvariHttpRequest& request) const;
  // Stores "k", "u" (canonical device key), "idfv" and, when stored and
  // different from the current one, "pidfv".
  void setKeyspaceAndUniqueId(NuvariHttpRequest& request) const;

  // ZPAPIEvent storage shared by all records.
  int64_t rowId() const override { return rowId_; }
  void setRowId(int64_t rowId) override { rowId_ = rowId; }
  int32_t sent() const override { return sent_; }
  void setSent(int32_t sent) override { sent_ = sent; }

 protected:
  // The identity gate: true when the canonical device key is known for this
  // record's key and secret (may block on the resolve request).
  bool passIdentityGate() const;
  // Stores the parameters every app-event request opens with: "a" (key),
  // "av" (app version), "i" (bundle id), "lag" and "n" = `name`.
  void addRequestHeader(NuvariHttpRequest& request, const std::string& name) const;
  // Stores "usesExtension" = "1" when the configuration asks for it.
  static void addUsesExtension(NuvariHttpRequest& request);
  // JSON text of payload[key] when the payload holds a map there.
  std::optional<std::string> payloadJson(std::string_view key) const;
  // Runs request.sendRequest(url) and maps the answer: nullopt (no usable
  // answer) or the decoded answer. Never throws.
  static std::optional<Value> sendGuarded(NuvariHttpRequest& request, const std::string& url);
  // true when `answer` is a map whose "status" is "ok".
  static bool statusOk(const Value& answer);
  // The send of records whose answer counts only by its "status": the
  // identity gate, then the request `build` makes, sent to `url`. Stores the
  // outcome in `sent` and returns it; never throws.
  int32_t sendJudgedByStatus(const std::function<std::unique_ptr<NuvariHttpRequest>()>& build,
                             const std::string& url);

 private:
  std::string key_;
  std::string secret_;
  double timestamp_ = 0;
  std::optional<std::string> sessionId_;
  std::string osVersion_;
  std::string appVersion_;
  // Made from captured_ on the first read (the record has one owner at a
  // time, so the lazy copy needs no lock).
  mutable std::optional<Map> payload_;
  std::shared_ptr<const CapturedPayload> captured_;
  std::optional<int64_t> eventIndex_;
  std::optional<int64_t> retryCount_;
  RetryCounter retryCounter_ = RetryCounter::Stored;
  uint64_t journalId_ = 0;
  int64_t rowId_ = 0;
  int32_t sent_ = 0;
};

// Formats a double the way the wire wants it ("%.2f").
std::string formatTwoDecimals(double v);

}  // namespace nuvari
