// The custom-user-id record: tells the service the app's own id for the
// user. A record made in this process sends the id stored in the
// preferences at sending time (a newer id wins); it also keeps the id it was
// made with, which its journal entry and its row in the events table
// ("CustomUserIdEvent", arguments {"custom_user_id": ...}) carry, so that a
// record read back from storage sends that id instead. Owned by one thread
// at a time (see zpsapi.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "requests/zpsapi.h"

namespace nuvari {

class ZPEvent;

class ZPCustomUserIdEvent : public ZPSAPI {
 public:
  // Made now: keeps the custom user id stored at this moment.
  ZPCustomUserIdEvent(std::string key, std::string secret);
  // For a stored row or journal entry; the reader sets every stored field.
  ZPCustomUserIdEvent(std::string key, std::string secret, const ReadBack& facts);

  // The record a row of the events table stores, with the row's facts,
  // sending the id of the row (or, for a row that names none, the id stored
  // at sending time); nullptr for any other row.
  static std::shared_ptr<ZPCustomUserIdEvent> fromRow(const ZPEvent& row);

  // Identity gate, then "set_device_for_custom_id" on the base the tracking
  // status picks. Blocks.
  int32_t send() override;
  bool batchable() const override { return false; }
  bool writeToDatabase(ZPDB& db) override;
  bool deleteFromDatabase(ZPDB& db) override;
  bool writable() const override { return true; }
  bool deletable() const override { return true; }

  std::unique_ptr<NuvariHttpRequest> buildRequest() const;
  static std::string endpointUrl();
  std::string description() const;

  // The custom user id when the record was made (absent when none was set).
  const std::optional<std::string>& madeWithId() const { return madeWithId_; }
  void setMadeWithId(std::optional<std::string> id) { madeWithId_ = std::move(id); }
  // Whether the record was read back from an earlier process's storage: it
  // then sends madeWithId() (when it has one) rather than the id stored now.
  bool sendsMadeWithId() const { return sendsMadeWithId_; }
  void setSendsMadeWithId(bool on) { sendsMadeWithId_ = on; }
  // The id the request carries now (absent: left out).
  std::optional<std::string> idToSend() const;

 private:
  std::optional<std::string> madeWithId_;
  bool sendsMadeWithId_ = false;
};

}  // namespace nuvari
