// Shared fixture of the request-record tests: a sandboxed app with a
// frozen (or fast) clock and every process-wide service the records touch
// reset before and after each test. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/feature_flags_manager.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "links/links_utils.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/record_environment.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "store/zp_store.h"
#include "support/sandbox.h"

namespace nuvari::record_testing {

inline constexpr double kStart = 1'700'000'000;

// The facts of the fixture's app and device, as fixed texts.
inline constexpr const char* kAppVersion = "3.1.4";
inline constexpr const char* kAppName = "Records";
inline constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
// The identifier for vendor the Linux platform derives from kMachineId and
// the bundle id "com.example.records".
inline constexpr const char* kVendorId = "537981CC-4D21-5BE8-9A94-E570538FF7C1";
inline constexpr const char* kSdkVersion = "Nuvari/12.4.2-KIDS";
// The built-in API bases; without tracking authorisation the alternate one
// serves the records that follow the tracking rule.
inline constexpr const char* kMainBase = "https://api.nuvari.io/api/v1/";
inline constexpr const char* kAlternateBase = "https://alt-api.nuvari.io/api/v1/";

inline void resetServices() {
  ZPDB::resetForTesting();
  ZpID::resetForTesting();
  NuvariUserDefaultsManager::resetForTesting();
  ZpUtils::resetPrefsForTesting();
  ZpUtils::resetForTesting();
  NuvariFeatureFlagsManager::reset();
  NuvariLinksUtils::resetForTesting();
  ZpStore::resetForTesting();
  resetApiBaseUrlsForTesting();
  resetRecordEnvironmentForTesting();
}

class RecordTest : public ::testing::Test {
 protected:
  // timeScale 0 freezes the clock at kStart (lag stays 0 unless advanced).
  explicit RecordTest(double timeScale = 0) : timeScale_(timeScale) {}

  void SetUp() override {
    machineDir_ = testing::makeTempDir("nuvari-machine");
    std::ofstream(machineDir_ + "/machine-id") << kMachineId << "\n";
    platform::LinuxSettings settings;
    settings.bundleId = "com.example.records";
    settings.info = Map{{"CFBundleShortVersionString", kAppVersion}, {"CFBundleName", kAppName}};
    settings.machineIdPath = machineDir_ + "/machine-id";
    settings.fallbackMachineIdPath = machineDir_ + "/absent";
    settings.timeScale = timeScale_;
    settings.clockStart = kStart;
    sandbox_ = std::make_unique<testing::Sandbox>(settings);
    resetServices();
  }
  void TearDown() override {
    resetServices();
    sandbox_.reset();
    testing::removeTree(machineDir_);
  }

  // The parameter names of a built request, in order.
  static std::vector<std::string> keysOf(NuvariHttpRequest& request) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : request.getRequestParams()) keys.push_back(k);
    return keys;
  }
  static bool hasKey(NuvariHttpRequest& request, const std::string& key) { return request.containsKey(key); }

  double timeScale_;
  std::string machineDir_;
  std::unique_ptr<testing::Sandbox> sandbox_;
};

}  // namespace nuvari::record_testing
