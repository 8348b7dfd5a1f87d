// The app's life cycle: did-enter-background and did-become-active
// notifications. Observers are called on the main queue, in the order the
// notifications were posted.
#pragma once

#include <functional>

namespace nuvari::platform {

enum class LifecycleEvent { DidEnterBackground, DidBecomeActive };

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Adds an observer for the rest of the process.
  virtual void subscribe(std::function<void(LifecycleEvent)> observer) = 0;
  // Delivers `event` to every observer on the main queue. On Linux the host
  // calls this; the simulated device calls it when scripted.
  virtual void post(LifecycleEvent event) = 0;
};

}  // namespace nuvari::platform
