// The custom-user-id record: tells the service the app's own id for the
// user (read from the preferences at sending time); waits in the events
// table as "CustomUserIdEvent". Owned by one thread at a time (see zpsapi.h).
#pragma once

#include <memory>
#include <string>

#include "requests/zpsapi.h"

namespace nuvari {

class ZPCustomUserIdEvent : public ZPSAPI {
 public:
  ZPCustomUserIdEvent(std::string key, std::string secret);
  // For a stored row or journal entry; the reader sets every stored field.
  ZPCustomUserIdEvent(std::string key, std::string secret, const ReadBack& facts);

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
};

}  // namespace nuvari
