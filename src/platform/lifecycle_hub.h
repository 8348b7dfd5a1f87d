// A Lifecycle that fans notifications out to its observers on the main
// queue. Both platform implementations use it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/lifecycle.h"

namespace nuvari::platform {

class LifecycleHub final : public Lifecycle {
 public:
  explicit LifecycleHub(TaskQueue& mainQueue) : main_(mainQueue) {}
  void subscribe(std::function<void(LifecycleEvent)> observer) override;
  void post(LifecycleEvent event) override;

 private:
  TaskQueue& main_;
  std::mutex mutex_;
  std::vector<std::function<void(LifecycleEvent)>> observers_;
};

}  // namespace nuvari::platform
