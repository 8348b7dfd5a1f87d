// The event record: one reported event (custom event, revenue, purchase).
// Sends the event request with the common parameters, the ad-network block
// and the device facts. Owned by one thread at a time (see zpsapi.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "requests/zpsapi.h"

namespace nuvari {

// Longest percent-encoded argument text an event may send.
inline constexpr size_t kMaxEncodedEventArguments = 20000;

class ZPEvent : public ZPSAPI {
 public:
  // As ZPSAPI, then from the record construction map: "sessionId" (or
  // "unknown"), "delta" (or 0), "name" (or "unknown"), "arguments" (or
  // "{}"), "sequence" (or 0).
  ZPEvent(std::string key, std::string secret, const Map& dictionary);
  // For a stored row; the reader sets every stored field.
  ZPEvent(std::string key, std::string secret, const ReadBack& facts);
  ~ZPEvent() override;

  // Identity gate, size limit (0 when the encoded arguments exceed 20000
  // characters), then the event request. Blocks for the exchange.
  int32_t send() override;
  // send(), running `whileWaiting` once on this thread while the event's
  // exchange travels. Classes that send otherwise do not run it.
  int32_t sendWhileWaiting(const std::function<void()>& whileWaiting) override;
  // Keeps the event request signed (without blocking: false until the
  // device key is known, or when the encoded arguments are over the limit).
  // The next send() sends it while the installed platform, the preferences
  // (writeGeneration) and the tracking status are the same, with its query
  // signed again when the "lag" text moved meanwhile; otherwise it builds
  // afresh.
  bool prepareSend() override;
  void discardPreparedSend() override;
  // True while the kept request would be sent as it is.
  bool hasCurrentPreparedSend() const;
  bool batchable() const override { return true; }

  // Inserts into / deletes from the events table; false when the table is
  // not ready or on any SQLite error.
  bool writeToDatabase(ZPDB& db) override;
  bool deleteFromDatabase(ZPDB& db) override;
  bool writable() const override { return true; }
  bool deletable() const override { return true; }

  // The signed request this event would send now (without the identity
  // gate and the size check); nullptr only when building failed.
  virtual std::unique_ptr<NuvariHttpRequest> buildRequest() const;
  // The URL the request goes to ("event" on the base the tracking status picks).
  static std::string endpointUrl();

  double delta() const { return delta_; }
  void setDelta(double d) { delta_ = d; }
  const std::string& name() const { return name_; }
  void setName(std::string n) { name_ = std::move(n); }
  const std::string& arguments() const { return arguments_; }
  void setArguments(std::string a) { arguments_ = std::move(a); }
  uint64_t sequence() const { return sequence_; }
  void setSequence(uint64_t s) { sequence_ = s; }

  std::string description() const;

  // Inserts a row into events with these column values (the event insert
  // statement, with the journal position when not 0); shared with the
  // consent and custom-user-id records. False
  // when the table is not ready or on any SQLite error.
  static bool insertEventRow(ZPDB& db, const std::string& sid, const std::string& name,
                             const std::string& args, double delta, double unixT, int64_t sequence,
                             const std::string& payloadJson, const std::optional<int64_t>& eventIndex,
                             uint64_t journalId, int64_t& rowIdOut);
  // "DELETE FROM events WHERE serial = ?"; true when it completed.
  static bool deleteEventRow(ZPDB& db, int64_t rowId);
  // Deletes the rows `rowIds` (in any order; 0 and repeats are skipped):
  // one statement for each run of consecutive serials. False when any
  // statement failed.
  static bool deleteEventRows(ZPDB& db, std::vector<int64_t> rowIds);
  // Stores `record` as a row of the events table under `name`: empty
  // session id, `args` as its arguments, delta and sequence 0, written now,
  // with its payload and event index. Used by the consent and custom-user-id
  // records; sets the record's row id and returns whether the row was stored.
  static bool insertMarkerRow(ZPDB& db, ZPSAPI& record, const std::string& name, const std::string& args);
  // The arguments of such a row that carry one text: {"<field>": value}.
  static std::string markerArguments(const std::string& field, const std::string& value);
  // The text a row stored by insertMarkerRow carries under `field`, when
  // `row` is one of `name` (empty session id, arguments a JSON object with
  // that one text field); nullopt for any other row. App events never match:
  // their arguments always hold the revenue flag.
  static std::optional<std::string> markerText(const ZPEvent& row, const std::string& name,
                                               const std::string& field);
  // Gives `record` what a row read back holds: time, session id, row id,
  // event index and payload.
  static void takeRowFacts(const ZPEvent& row, ZPSAPI& record);

 private:
  struct PreparedSend;
  // The event request built now, with what it was made from.
  std::unique_ptr<PreparedSend> makePreparedSend() const;
  // True while everything but the lag it carries holds.
  bool madeFromCurrentState(const PreparedSend& prepared) const;
  bool isCurrent(const PreparedSend& prepared) const;

  double delta_ = 0;
  std::string name_;
  std::string arguments_;
  uint64_t sequence_ = 0;
  std::unique_ptr<PreparedSend> prepared_;
  // Set by sendWhileWaiting() for the duration of its send().
  const std::function<void()>* whileWaiting_ = nullptr;
};

}  // namespace nuvari
