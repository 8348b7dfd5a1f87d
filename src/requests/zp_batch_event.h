// The batch record: many event records sent as one request, their entries
// under "jz64events" (zlib + Base64) or as a plain "events" list. Created
// and filled by the event thread, then owned by the API thread. The batch is
// never stored; its members keep their rows until the batch is answered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "requests/zp_event.h"

namespace nuvari {

// Size budget of a batch in characters of percent-encoded entry text, and
// the budget an empty batch starts with.
inline constexpr int32_t kBatchBudget = 20000;
inline constexpr int32_t kBatchInitialSize = 17;

class ZPBatchEvent : public ZPEvent {
 public:
  // As ZPEvent (the creator passes name "__batchevent__", arguments "{}").
  ZPBatchEvent(std::string key, std::string secret, const Map& dictionary);

  // Offers one record; true when it was added. Refuses anything that is not
  // a batchable event record, and an entry that would exceed the budget.
  bool addEvent(const std::shared_ptr<QueueItem>& record);
  // The entry maps of all members, in member order, built now.
  List batchedEvents() const;
  // A new empty batch for the same session, delta and compression setting.
  std::shared_ptr<ZPBatchEvent> copyEmpty() const;

  // Identity gate, then one request to the event endpoint on the alternate
  // base; uses up one sequence number. Blocks.
  int32_t send() override;
  bool batchable() const override { return false; }
  // Sends its own request; builds none ahead.
  bool prepareSend() override { return false; }
  int64_t rowId() const override { return -1; }
  void setRowId(int64_t) override {}

  // Does nothing; true.
  bool writeToDatabase(ZPDB& db) override;
  // Deletes every member's row and resets each member's persisted retry
  // counter, then empties the member list; true.
  bool deleteFromDatabase(ZPDB& db) override;
  bool writable() const override { return false; }
  bool deletable() const override { return true; }

  std::unique_ptr<NuvariHttpRequest> buildRequest() const override;
  static std::string batchEndpointUrl();
  // The "e" parameter text for the current members.
  std::string eventsParameter() const;

  bool noCompression() const { return noCompression_; }
  void setNoCompression(bool on) { noCompression_ = on; }
  int32_t argumentsSize() const { return argumentsSize_; }
  void setArgumentsSize(int32_t s) { argumentsSize_ = s; }
  const std::optional<std::vector<std::shared_ptr<ZPEvent>>>& events() const { return events_; }
  void setEvents(std::optional<std::vector<std::shared_ptr<ZPEvent>>> e) {
    events_ = std::move(e);
    heads_.clear();
  }

  // The entry map of one member event.
  static Map entryFor(const ZPEvent& event);

 private:
  bool noCompression_ = false;
  int32_t argumentsSize_ = 0;
  std::optional<std::vector<std::shared_ptr<ZPEvent>>> events_;
  // Each member's entry text up to its "lag" value, written once when the
  // member is added (the lag is the one value that changes until the batch
  // is sent). Empty when the members were set otherwise, or when an entry
  // has no compact text; the entries are then built afresh.
  std::vector<std::string> heads_;

  // The compact text of the members' entry list, built from the heads.
  std::optional<std::string> listFromHeads() const;
};

}  // namespace nuvari
