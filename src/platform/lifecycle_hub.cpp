/*
 * Keeps observers under a mutex and hands each event to the main queue with a copy of the list.
 */
#include "platform/lifecycle_hub.h"

namespace nuvari::platform {

void LifecycleHub::subscribe(std::function<void(LifecycleEvent)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(std::move(observer));
}

void LifecycleHub::post(LifecycleEvent event) {
  std::vector<std::function<void(LifecycleEvent)>> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observers = observers_;
  }
  // The copy is called without the mutex, so an observer may subscribe.
  main_.async([observers = std::move(observers), event] {
    for (const auto& o : observers) o(event);
  });
}

}  // namespace nuvari::platform
