/*
 * Turns a stream of storage failures, recoveries and lost reports into a few log lines. failed()
 * and works() record each store's state under mutex_ and change its failedMask_ bit in the same
 * critical section, so that works() and unusable() can test the bit without the lock. memoryOnly()
 * and dropped() count every call but warn once until a store recovers. Each method decides under
 * the lock what to say and logs after releasing it, from local copies or its arguments.
 */
#include "storage/storage_status.h"

#include "util/log.h"

namespace nuvari {

namespace {

unsigned bitOf(StorageStatus::Store store) { return store == StorageStatus::Store::Journal ? 1u : 2u; }

const char* nameOf(StorageStatus::Store store) {
  return store == StorageStatus::Store::Journal ? "the journal" : "the event database";
}

}  // namespace

StorageStatus& StorageStatus::shared() {
  static auto* const status = new StorageStatus();  // used until the process ends
  return *status;
}

StorageStatus::State& StorageStatus::stateOf(Store store) {
  return store == Store::Journal ? journal_ : database_;
}

std::string StorageStatus::describeFailuresLocked() const {
  std::string out;
  for (Store store : {Store::Journal, Store::Database}) {
    // stateOf() is not const, so the choice is repeated here.
    const State& s = store == Store::Journal ? journal_ : database_;
    if (!s.failed) continue;
    if (!out.empty()) out += "; ";
    out += std::string(nameOf(store)) + " in " + s.directory + " (" + s.why + ")";
  }
  // Never empty: memoryOnly() takes an empty string to mean that the warning was already given.
  return out.empty() ? std::string("storage could not take the report") : out;
}

void StorageStatus::failed(Store store, std::string_view directory, std::string_view why, bool announced) {
  bool first = false;
  bool changed = false;
  {
    MutexLock lock(mutex_);
    State& s = stateOf(store);
    first = !s.failed;
    // Compared before `why` is overwritten below. A new directory with the same reason does not
    // count as a change.
    changed = s.why != why;
    s.failed = true;
    s.directory.assign(directory);
    s.why.assign(why);
    failedMask_.fetch_or(bitOf(store), std::memory_order_relaxed);
  }
  // The failure is recorded all the same, so later calls are no longer first and works() will
  // report the recovery.
  if (first && announced) return;
  if (first) {
    NUVARI_LOG(Warn, nameOf(store), " in ", directory, " cannot be used (", why, ")",
               store == Store::Journal ? ": reports are kill-proof only once stored in the event database"
                                       : ": reports are not kept across launches");
  } else if (changed) {
    NUVARI_LOG(Debug, nameOf(store), " in ", directory, " still cannot be used (", why, ")");
  }
}

void StorageStatus::works(Store store) {
  if ((failedMask_.load(std::memory_order_relaxed) & bitOf(store)) == 0) return;
  std::string directory;
  {
    MutexLock lock(mutex_);
    State& s = stateOf(store);
    // Another thread may have recorded the recovery between the unlocked test and the lock; only
    // one of them logs it.
    if (!s.failed) return;
    s.failed = false;
    directory = s.directory;
    // With both stores failed the mask is 3; a journal recovery leaves 2.
    failedMask_.fetch_and(~bitOf(store), std::memory_order_relaxed);
    // Either store's recovery rearms both warnings, even while the other is still failed.
    memoryOnlyWarned_ = false;
    dropWarned_ = false;
  }
  NUVARI_LOG(Info, nameOf(store), " in ", directory, " takes reports again");
}

void StorageStatus::memoryOnly() {
  memoryOnly_.fetch_add(1, std::memory_order_relaxed);
  std::string failures;
  {
    MutexLock lock(mutex_);
    if (!memoryOnlyWarned_) {
      memoryOnlyWarned_ = true;
      failures = describeFailuresLocked();
    }
  }
  if (!failures.empty()) {
    NUVARI_LOG(
        Warn, "storage is unusable: ", failures,
        "; reports are kept in memory only and are lost if the app is killed before they are delivered");
  }
}

void StorageStatus::dropped(size_t limit) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  bool first = false;
  {
    MutexLock lock(mutex_);
    first = !dropWarned_;
    dropWarned_ = true;
  }
  if (first) {
    NUVARI_LOG(Warn, "reports are dropped: storage is unusable and ", limit,
               " reports already wait in memory (more are dropped until there is room)");
  }
}

bool StorageStatus::unusable(Store store) const {
  return (failedMask_.load(std::memory_order_relaxed) & bitOf(store)) != 0;
}

void StorageStatus::resetForTesting() {
  MutexLock lock(mutex_);
  journal_ = State();
  database_ = State();
  memoryOnlyWarned_ = false;
  dropWarned_ = false;
  failedMask_.store(0);
  memoryOnly_.store(0);
  dropped_.store(0);
}

}  // namespace nuvari
