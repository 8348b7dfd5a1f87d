// What the records need from the facade without including it: the next
// sequence number (a batch uses one per send) and whether automatic purchase
// completion is allowed (the session answer uses it). The facade sets both
// once, before the delivery threads start; after that the object is only read.
#pragma once

#include <cstdint>
#include <functional>

namespace nuvari {

struct RecordEnvironment {
  // Defaults: a counter local to this process, and false.
  std::function<uint64_t()> nextSequenceNumber;
  std::function<bool()> allowAutoIAPComplete;
};

// The process-wide environment (never null functions: defaults are set on
// first use). Not locked: set it before any record is sent.
RecordEnvironment& recordEnvironment();

// Restores the defaults (tests only; no record may be sending).
void resetRecordEnvironmentForTesting();

}  // namespace nuvari
