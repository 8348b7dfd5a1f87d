// A fixture for facade tests: a simulated phone on a temporary data root with
// a frozen clock, the facade reset as in a new process, and a way to "kill"
// the app and launch it again on the same files (a new platform whose clock
// continues). Tests run on one thread unless they start their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/event_intake.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "platform/simulated/simulated_device.h"
#include "requests/api_prefix.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/user_defaults_manager.h"
#include "support/sandbox.h"

namespace nuvari::testing {

inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

class FacadeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("nuvari-facade");
    launch(1'700'000'000.0);
    // Nothing may leave the machine: a closed loopback port refuses at once.
    setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  }

  void TearDown() override {
    NuvariInternal::resetForTesting();
    resetApiBaseUrlsForTesting();
    removeTree(root_);
  }

  // Settings of the simulated phone for the next launch.
  platform::SimulatedDeviceSettings& deviceSettings() { return deviceSettings_; }
  platform::SimulatedDevice& device() { return *device_; }

  // Starts the app's process afresh on the same data root at platform time
  // `clockStart`: the facade and the services it uses forget their state,
  // and the infrastructure stays held so that queued records can be read.
  void launch(double clockStart) {
    NuvariInternal::resetForTesting();
    journaled_.clear();
    platform::LinuxSettings settings;
    settings.dataRoot = root_;
    settings.timeScale = 0;  // frozen: moves only through advance()
    settings.clockStart = clockStart;
    retired().push_back(platform::install(platform::makeSimulatedDevice(settings, deviceSettings_, &device_)));
    NuvariInternal::holdInfrastructureForTesting(holdInfrastructure_);
  }

  // The app is killed (nothing more runs in it) and launched again
  // `seconds` later.
  void relaunchAfter(double seconds) {
    const double now = platform::current().clock->now();
    NuvariUserDefaultsManager::sync();
    launch(now + seconds);
  }

  void advance(double seconds) { platform::current().clock->advance(seconds); }

  // The app's life cycle, delivered as the platform delivers it.
  void background() {
    device_->postLifecycle(platform::LifecycleEvent::DidEnterBackground);
    NuvariInternal::drainQueues();
  }
  void foreground() {
    device_->postLifecycle(platform::LifecycleEvent::DidBecomeActive);
    NuvariInternal::drainQueues();
  }

  // What this launch handed to the delivery engine and waits there (the
  // infrastructure is held): the records appended to the journal, as the
  // event thread would read them back, then what waits in the event queue.
  std::vector<std::shared_ptr<QueueItem>> queued() {
    std::vector<std::shared_ptr<QueueItem>> out;
    SessionContext& context = SessionContext::shared();
    std::shared_ptr<EventIntake> intake = context.intake();
    if (intake) {
      for (auto& arrival : intake->take(SIZE_MAX, kKey, kSecret)) {
        if (!arrival.earlier) journaled_.push_back(arrival.record);
      }
      out = journaled_;
    }
    if (std::shared_ptr<Queue> queue = context.eventQueue()) {
      for (auto& item : queue->getItems()) {
        if (!intake || item != intake->wakeToken()) out.push_back(item);
      }
    }
    return out;
  }
  std::vector<std::shared_ptr<ZPSession>> queuedSessions() {
    std::vector<std::shared_ptr<ZPSession>> out;
    for (const auto& item : queued()) {
      if (auto s = std::dynamic_pointer_cast<ZPSession>(item)) out.push_back(s);
    }
    return out;
  }
  std::vector<std::shared_ptr<ZPEvent>> queuedEvents() {
    std::vector<std::shared_ptr<ZPEvent>> out;
    for (const auto& item : queued()) {
      if (auto e = std::dynamic_pointer_cast<ZPEvent>(item)) out.push_back(e);
    }
    return out;
  }

  // Waits (real time, a few seconds at most) until `done` holds.
  static bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // The app's data root (its group containers are under it).
  const std::string& root() const { return root_; }

  bool holdInfrastructure_ = true;

 private:
  static std::vector<std::unique_ptr<platform::Platform>>& retired() {
    // Platforms stay alive for the process: services a test left behind may
    // still reach them.
    static std::vector<std::unique_ptr<platform::Platform>> platforms;
    return platforms;
  }
  std::string root_;
  std::vector<std::shared_ptr<QueueItem>> journaled_;
  platform::SimulatedDeviceSettings deviceSettings_;
  std::shared_ptr<platform::SimulatedDevice> device_;
};

}  // namespace nuvari::testing
