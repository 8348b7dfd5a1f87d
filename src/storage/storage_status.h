// What the library tells the app about its storage: whether the journal and
// the event database can keep reports, and when a report is kept in memory
// only (delivered, but lost if the app is killed before that). The first
// failure of a store is a warning that names its directory and the reason;
// later failures give a debug line only when the reason changed, so that a
// store that stays unusable does not give one warning per report. A store that works again
// says so once, and its next failure warns again.
//
// Threads: any thread; each call takes one mutex briefly (failures only,
// and the recoveries that follow them; the common path of a working store
// is one relaxed atomic load).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace nuvari {

class StorageStatus {
 public:
  enum class Store { Journal, Database };

  // The process's one object.
  static StorageStatus& shared();

  // `store` in `directory` could not open or write (`why`: what failed).
  // `announced`: the caller has said so already; no warning of its own.
  void failed(Store store, std::string_view directory, std::string_view why, bool announced = false);
  // `store` took a write again after a failure.
  void works(Store store);
  // A report is held in memory only: neither the journal nor the event
  // database took it. Warns once (naming the failed stores); the caller
  // names the report at the debug level.
  void memoryOnly();
  // A report was dropped: storage could not take it and `limit` reports
  // already wait in memory. Warns once; the caller names the report at the
  // debug level.
  void dropped(size_t limit);

  // Whether `store` failed and has not worked since.
  bool unusable(Store store) const;
  // Reports held in memory only so far, and dropped for want of room.
  uint64_t memoryOnlyCount() const { return memoryOnly_.load(std::memory_order_relaxed); }
  uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

  // Forgets every failure (tests).
  void resetForTesting();

 private:
  struct State {
    bool failed = false;
    std::string directory;
    std::string why;
  };
  State& stateOf(Store store) REQUIRES(mutex_);
  // "the journal in <dir> (<why>)" for each failed store, joined.
  std::string describeFailuresLocked() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  State journal_ GUARDED_BY(mutex_);
  State database_ GUARDED_BY(mutex_);
  // Set by the first memory-only report (or drop) since storage last worked.
  bool memoryOnlyWarned_ GUARDED_BY(mutex_) = false;
  bool dropWarned_ GUARDED_BY(mutex_) = false;
  // Bit 0: journal failed, bit 1: database failed (for the cheap check).
  std::atomic<unsigned> failedMask_{0};
  std::atomic<uint64_t> memoryOnly_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace nuvari
