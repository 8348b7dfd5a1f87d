// A throw-away sandbox running the simulated phone: a fresh temporary data
// root, the simulated platform installed for the test's duration, and the
// device's control handle. Also a small wait helper for asynchronous work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/simulated/simulated_device.h"
#include "support/sandbox.h"

namespace nuvari::testing {

class SimulatedSandbox {
 public:
  explicit SimulatedSandbox(platform::SimulatedDeviceSettings device = {},
                            platform::LinuxSettings settings = {});
  const std::string& root() const { return sandbox_->root(); }
  platform::Platform& platform() { return platform::current(); }
  platform::SimulatedDevice& device() { return *device_; }

 private:
  std::shared_ptr<platform::SimulatedDevice> device_;
  std::unique_ptr<Sandbox> sandbox_;
};

// Polls `condition` until it holds or `limit` of real time has passed;
// returns its last answer. For waiting on work other threads do.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace nuvari::testing
