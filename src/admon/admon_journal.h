// The ad revenue journal: an append-only file of the ad revenue reports that
// wait to be folded into their aggregate. A report is one line of JSON
// written with one write() before Nuvari::adRevenue returns, so it survives
// a kill of the process at once (the kernel keeps the written page). The
// aggregation records the id of every entry it folds in the same SQLite
// transaction as the fold, so that a replay after a kill folds each report
// exactly once. Thread-safe; appends are serialised by one lock.
#pragma once

#include <string>
#include <vector>

#include "nuvari/value.h"
#include "util/mutex.h"

namespace nuvari {

class AdmonJournal {
 public:
  explicit AdmonJournal(std::string path);
  ~AdmonJournal();
  AdmonJournal(const AdmonJournal&) = delete;
  AdmonJournal& operator=(const AdmonJournal&) = delete;

  // Appends `entry` (a map holding at least "id") as one line. False when
  // the file cannot be opened or written; the entry is then not durable.
  bool append(const Map& entry);
  // The entries that parse, oldest first; a line torn by a kill (or that
  // is no JSON object with an "id") is skipped.
  std::vector<Map> entries() const;
  // Empties the file.
  bool clear();
  const std::string& path() const { return path_; }

 private:
  bool openLocked() REQUIRES(mutex_);

  const std::string path_;
  mutable Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
};

}  // namespace nuvari
