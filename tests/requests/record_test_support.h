// Shared fixture of the request-record tests: a sandboxed app with a
// frozen (or fast) clock and every process-wide service the records touch
// reset before and after each test. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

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
    platform::LinuxSettings settings;
    settings.bundleId = "com.example.records";
    settings.timeScale = timeScale_;
    settings.clockStart = kStart;
    sandbox_ = std::make_unique<testing::Sandbox>(settings);
    resetServices();
  }
  void TearDown() override {
    resetServices();
    sandbox_.reset();
  }

  // The parameter names of a built request, in order.
  static std::vector<std::string> keysOf(NuvariHttpRequest& request) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : request.getRequestParams()) keys.push_back(k);
    return keys;
  }
  static bool hasKey(NuvariHttpRequest& request, const std::string& key) { return request.containsKey(key); }

  double timeScale_;
  std::unique_ptr<testing::Sandbox> sandbox_;
};

}  // namespace nuvari::record_testing
