// The session record: one session start of the app. Its send is the session
// start request; a successful answer also sets the purchase-tracking
// switches. Owned by one thread at a time (see zpsapi.h).
#pragma once

#include <optional>
#include <string>

#include "requests/zpsapi.h"

namespace nuvari {

class ZPSession : public ZPSAPI {
 public:
  // As ZPSAPI, then sessionId = a new random upper-case UUID.
  ZPSession(std::string key, std::string secret);
  // For a stored row; the reader sets every stored field.
  ZPSession(std::string key, std::string secret, const ReadBack& facts);

  // Identity gate, then the start request; 1 when the answer has "status"
  // "ok" and a "result" entry, 0 for any other answer, -1 for none. Blocks.
  int32_t send() override;
  bool batchable() const override { return false; }

  // Inserts the row into sessions (false when the table is not ready or on
  // any SQLite error) and then clears the held link.
  bool writeToDatabase(ZPDB& db) override;
  bool deleteFromDatabase(ZPDB& db) override;
  bool writable() const override { return true; }
  bool deletable() const override { return true; }

  const std::optional<std::string>& nuvariLink() const { return nuvariLink_; }
  void setNuvariLink(std::optional<std::string> link) { nuvariLink_ = std::move(link); }

  // The outcome for a start answer; on success sets the ZpStore switches.
  static int32_t judgeStartAnswer(const std::optional<Value>& answer);

  std::string description() const;

 private:
  std::optional<std::string> nuvariLink_;
};

}  // namespace nuvari
