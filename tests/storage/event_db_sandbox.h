// A throw-away app for tests of the event database: a sandbox with a frozen
// clock, and the services that cache the database or the preferences reset
// when it is made and before it goes, so that each test starts from nothing.
#pragma once

#include <memory>
#include <string>

#include "identity/device_facts.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "support/sandbox.h"

namespace nuvari::testing {

class EventDbSandbox {
 public:
  // `bundleId` empty: the platform's default.
  EventDbSandbox(const std::string& bundleId, double clockStart) {
    platform::LinuxSettings settings;
    if (!bundleId.empty()) settings.bundleId = bundleId;
    settings.timeScale = 0;
    settings.clockStart = clockStart;
    sandbox_ = std::make_unique<Sandbox>(settings);
    resetServices();
  }
  ~EventDbSandbox() { resetServices(); }  // before the sandbox goes
  EventDbSandbox(const EventDbSandbox&) = delete;
  EventDbSandbox& operator=(const EventDbSandbox&) = delete;

  static void resetServices() {
    ZPDB::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetForTesting();
    ZpUtils::resetPrefsForTesting();
  }

 private:
  std::unique_ptr<Sandbox> sandbox_;
};

}  // namespace nuvari::testing
