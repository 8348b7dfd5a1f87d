/*
 * Puts a simulated phone on a fresh temporary data root, hands both to a Sandbox to install, and
 * offers polling for asynchronous work.
 */
#include "support/simulated_sandbox.h"

#include <thread>

namespace nuvari::testing {

SimulatedSandbox::SimulatedSandbox(platform::SimulatedDeviceSettings device,
                                   platform::LinuxSettings settings) {
  std::string root = makeTempDir("nuvari-sim");
  settings.dataRoot = root;
  auto p = platform::makeSimulatedDevice(settings, std::move(device), &device_);
  sandbox_ = std::make_unique<Sandbox>(std::move(p), std::move(root));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Asks once more, since the condition may have come true after the loop last checked it.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nuvari::testing
