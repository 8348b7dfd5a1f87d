// NXAdmonEvent: the request record of aggregated ad revenue. An event record
// with an aggregation key, a debug mark and a completion handler through
// which its one non-blocking send reports. It never travels through the
// delivery threads: the aggregation (batch_manager.h) stores it in its own
// table "admon_batch_events", folds later ad revenue into it and sends it in
// a sending run. Owned by the aggregation; its handler runs on a transport
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "requests/zp_event.h"

namespace nuvari {

class NXAdmonEvent : public ZPEvent {
 public:
  // The answer of the send (parsed), or an error text.
  using CompletionHandler = std::function<void(std::optional<Value> response, std::optional<std::string> error)>;

  // As ZPEvent; debug off, no key.
  NXAdmonEvent(std::string key, std::string secret, const Map& dictionary);
  // For a stored row.
  NXAdmonEvent(std::string key, std::string secret, const ReadBack& facts);

  // Identity gate (-1 without a device key) and size limit (0 when the
  // encoded arguments exceed 20000 characters): no request, no handler
  // call. Otherwise sends the event request to the alternate base URL
  // without blocking and returns 0; the outcome reaches the completion
  // handler only. An answer with "status" "ok" also applies the conversion
  // values it carries (only when a handler is set).
  int32_t send() override;
  bool batchable() const override { return false; }
  // Sends its own request; builds none ahead.
  bool prepareSend() override { return false; }

  // The event request with "_de" = "true" for a debug aggregate, the event
  // index as "a<N>", and of the revenue totals only the two overall ones.
  std::unique_ptr<NuvariHttpRequest> buildRequest() const override;
  static std::string endpointUrl();

  // Rows of admon_batch_events; false when the table is not ready, the
  // record has no key, or on any SQLite error. Update and delete act on
  // every row that carries the key.
  bool writeToDatabase(ZPDB& db) override;
  bool updateToDatabase(ZPDB& db) override;
  bool deleteFromDatabase(ZPDB& db) override;
  bool hasUpdateToDatabase() const override { return true; }

  const std::optional<std::string>& batchingKey() const { return batchingKey_; }
  void setBatchingKey(std::optional<std::string> key) { batchingKey_ = std::move(key); }
  bool debug() const { return debug_; }
  void setDebug(bool debug) { debug_ = debug; }
  const CompletionHandler& admonEventCompletionHandler() const { return handler_; }
  void setAdmonEventCompletionHandler(CompletionHandler handler) { handler_ = std::move(handler); }
  // The id of the report's entry in the ad revenue journal, while it waits
  // to be folded (empty for an aggregate read back from the table).
  // Whether the last send() made a request (its handler will be called).
  bool requestQueued() const { return requestQueued_; }
  const std::string& journalId() const { return journalId_; }
  void setJournalId(std::string id) { journalId_ = std::move(id); }

 private:
  std::optional<std::string> batchingKey_;
  bool debug_ = false;
  CompletionHandler handler_;
  std::string journalId_;
  bool requestQueued_ = false;
};

}  // namespace nuvari
