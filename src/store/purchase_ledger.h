// The purchase ledger: a small append-only file that remembers the purchases
// still owed a report (waiting for their product, or for a session) and the
// ones recently reported or dropped. A purchase added to it survives the
// app being killed the moment add() returns (one write into the file; the
// kernel keeps it), so it is reported after the relaunch; and a purchase the
// payment queue hands over again after a relaunch is known and not reported
// twice.
//
// Each line is "<crc32 hex> <json>"; a line torn by a kill fails its check
// and is skipped. The file is rewritten compactly when opened and when it
// has grown to twice what it holds. Not thread-safe: the owner serialises
// every call.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/purchase_info.h"

namespace nuvari {

class PurchaseLedger {
 public:
  // How many settled purchases are remembered for recognising repeats.
  static constexpr size_t kRememberedSettled = 256;

  // Opens the ledger at `path` (created on the first add) and reads it. An
  // empty path, or a file that cannot be written, keeps it in memory only.
  explicit PurchaseLedger(std::string path);
  ~PurchaseLedger();
  PurchaseLedger(const PurchaseLedger&) = delete;
  PurchaseLedger& operator=(const PurchaseLedger&) = delete;

  // The purchases still owed a report, in the order they were added.
  std::vector<TransactionInfo> pending() const;
  size_t pendingCount() const { return pending_.size(); }
  // Whether `key` is pending or among the recently settled.
  bool knows(const std::string& key) const;

  // Records that `info` is owed a report. Does nothing for a known key.
  void add(const TransactionInfo& info);
  // Records that the purchase under `key` (or each of `keys`, in one write)
  // was reported or dropped.
  void settle(const std::string& key);
  void settle(const std::vector<std::string>& keys);

  // Whether the file takes the records (false: memory only).
  bool durable() const { return fd_ >= 0; }

 private:
  // Reads the file; true when it held anything.
  bool read();
  void rewrite();
  bool append(const std::string& lines);
  bool openForAppend();
  void remember(const std::string& key);

  const std::string path_;
  int fd_ = -1;
  size_t linesSinceRewrite_ = 0;
  void addPending(TransactionInfo info);
  bool erasePending(const std::string& key);

  // Pending purchases in order, and where each key's entry is.
  std::list<TransactionInfo> pending_;
  std::unordered_map<std::string, std::list<TransactionInfo>::iterator> pendingKeys_;
  std::deque<std::string> settledOrder_;
  std::unordered_set<std::string> settled_;
};

}  // namespace nuvari
