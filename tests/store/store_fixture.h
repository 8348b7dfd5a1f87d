// A fixture for purchase tracking on the simulated phone: a data root that
// survives "kills" (a launch is a fresh ZpStore on a new platform over the
// same files), a frozen clock, and hooks standing in for the facade that
// record every report. Tests run on one thread; store callbacks arrive on
// the platform's main queue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/simulated/simulated_device.h"
#include "store/zp_store.h"
#include "support/sandbox.h"
#include "support/simulated_sandbox.h"

namespace nuvari::testing {

struct RecordedReport {
  std::string name;
  Map args;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("nuvari-store");
    ZpStore::setHooks({[this](const std::string& name, const Map& args) {
                         std::lock_guard<std::mutex> lock(mutex_);
                         if (result_ == ZpStore::ReportResult::Reported) reports_.push_back({name, args});
                         return result_;
                       },
                       [this] {
                         std::lock_guard<std::mutex> lock(mutex_);
                         return allowAuto_;
                       }});
    launch();
  }

  void TearDown() override {
    ZpStore::resetForTesting();
    ZpStore::setHooks({});
    removeTree(root_);
  }

  // A new process on the same files: ZpStore forgets everything, the store's
  // catalog and unfinished transactions come back from their file.
  void launch() {
    ZpStore::resetForTesting();
    platform::LinuxSettings settings;
    settings.dataRoot = root_;
    settings.timeScale = 0;
    settings.clockStart = 1'700'000'000.0;
    retired().push_back(platform::install(platform::makeSimulatedDevice(settings, deviceSettings_, &device_)));
    ZpStore::load();
  }

  platform::SimulatedStore& store() { return *device_->store(); }
  platform::SimulatedDeviceSettings& deviceSettings() { return deviceSettings_; }

  void addProducts() {
    store().addProduct({"gems", "Gems", 0.99, "USD"});
    store().addProduct({"coins", "Coins", 4.5, "EUR"});
  }

  // Observes the queue as an app that allows automatic tracking.
  void startAutomatic() {
    allowAuto(true);
    ZpStore::start();
    ASSERT_TRUE(ZpStore::started());
  }

  // Lets the main queue run until no product request is outstanding.
  void settle() {
    platform::current().dispatch->main().drain();
    ASSERT_TRUE(eventually([] { return ZpStore::outstandingProductRequests() == 0; }));
    platform::current().dispatch->main().drain();
  }

  void allowAuto(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowAuto_ = on;
  }
  void reportResult(ZpStore::ReportResult r) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = r;
  }
  std::vector<RecordedReport> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  static std::string text(const Map& m, const char* key) {
    const Value* v = m.find(key);
    return v != nullptr ? v->stringOr("<not text>") : "<absent>";
  }

 private:
  static std::vector<std::unique_ptr<platform::Platform>>& retired() {
    static std::vector<std::unique_ptr<platform::Platform>> platforms;
    return platforms;
  }

  std::string root_;
  platform::SimulatedDeviceSettings deviceSettings_;
  std::shared_ptr<platform::SimulatedDevice> device_;
  std::mutex mutex_;
  bool allowAuto_ = false;
  ZpStore::ReportResult result_ = ZpStore::ReportResult::Reported;
  std::vector<RecordedReport> reports_;
};

}  // namespace nuvari::testing
