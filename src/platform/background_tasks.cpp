/*
 * Keeps plain atomic counts of tasks and drops the expiry callback; ending 0 or an id not handed
 * out yet changes nothing.
 */
#include "platform/background_tasks.h"

namespace nuvari::platform {

uint64_t CountingBackgroundTasks::beginTask(const std::string& /*name*/, std::function<void()> /*expired*/) {
  begun_.fetch_add(1);
  open_.fetch_add(1);
  return nextId_.fetch_add(1);
}

void CountingBackgroundTasks::endTask(uint64_t id) {
  if (id == 0 || id >= nextId_.load()) return;
  open_.fetch_sub(1);
}

}  // namespace nuvari::platform
