// The consent record: a consent operation ("consent" or "under_13") sent to
// the consent endpoint; waits in the events table as "GDPREvent" with
// {"op": ...} as its arguments, so that a later launch reads it back as a
// consent record. Owned by one thread at a time (see zpsapi.h).
#pragma once

#include <memory>
#include <string>

#include "requests/zpsapi.h"

namespace nuvari {

class ZPEvent;

class ZPGDPREvent : public ZPSAPI {
 public:
  ZPGDPREvent(std::string key, std::string secret, std::string op);
  // For a stored row or journal entry; the reader sets every stored field.
  ZPGDPREvent(std::string key, std::string secret, const ReadBack& facts, std::string op);

  // Identity gate, then "opengdpr" on the alternate base. Blocks.
  int32_t send() override;
  bool batchable() const override { return true; }
  bool writeToDatabase(ZPDB& db) override;
  bool deleteFromDatabase(ZPDB& db) override;
  bool writable() const override { return true; }
  bool deletable() const override { return true; }

  // The request send() would send now (without the identity gate).
  std::unique_ptr<NuvariHttpRequest> buildRequest() const;
  static std::string endpointUrl();

  // The consent record a row of the events table stores, with the row's
  // facts; nullptr for any other row (a "GDPREvent" row written without
  // its operation, by an earlier version, stays an event).
  static std::shared_ptr<ZPGDPREvent> fromRow(const ZPEvent& row);

  const std::string& op() const { return op_; }
  void setOp(std::string op) { op_ = std::move(op); }
  std::string description() const;

 private:
  std::string op_;
};

}  // namespace nuvari
