#include "requests/record_environment.h"

#include <atomic>

namespace nuvari {
namespace {

std::atomic<uint64_t>& localSequence() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

RecordEnvironment makeDefaults() {
  RecordEnvironment env;
  env.nextSequenceNumber = [] { return localSequence().fetch_add(1) + 1; };
  env.allowAutoIAPComplete = [] { return false; };
  return env;
}

}  // namespace

RecordEnvironment& recordEnvironment() {
  // Never destroyed: the delivery threads build records until the process ends.
  static RecordEnvironment* const env = new RecordEnvironment(makeDefaults());
  return *env;
}

void resetRecordEnvironmentForTesting() {
  localSequence() = 0;
  recordEnvironment() = makeDefaults();
}

}  // namespace nuvari
