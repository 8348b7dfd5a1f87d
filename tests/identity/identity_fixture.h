// Shared fixture of the identity tests: a fresh sandbox whose identifier for
// vendor the test scripts (the one phone fact these tests steer), a fast
// clock, a scripted service on 127.0.0.1 as both API base URLs, and every
// process-wide service reset.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/feature_flags_manager.h"
#include "identity/scripted_service.h"
#include "identity/zp_id.h"
#include "nuvari/config.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "support/sandbox.h"

namespace nuvari::testing {

// Device facts of the Linux system, with the identifier for vendor taken
// from a function the test sets.
class ScriptedIdfvFacts final : public platform::DeviceFacts {
 public:
  explicit ScriptedIdfvFacts(std::unique_ptr<platform::DeviceFacts> inner) : inner_(std::move(inner)) {}
  void setIdfv(std::function<std::optional<std::string>()> idfv) {
    std::lock_guard<std::mutex> lock(mutex_);
    idfv_ = std::move(idfv);
  }
  std::string systemVersion() override { return inner_->systemVersion(); }
  std::optional<int> interfaceIdiom() override { return inner_->interfaceIdiom(); }
  std::optional<std::string> sysctl(const std::string& name) override { return inner_->sysctl(name); }
  std::string unameMachine() override { return inner_->unameMachine(); }
  std::optional<std::string> identifierForVendor() override {
    std::function<std::optional<std::string>()> idfv;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idfv = idfv_;
    }
    return idfv ? idfv() : std::nullopt;
  }
  std::optional<std::string> localeCountryCode() override { return inner_->localeCountryCode(); }
  std::optional<uint32_t> reachabilityFlags(const std::string& host) override {
    return inner_->reachabilityFlags(host);
  }

 private:
  std::unique_ptr<platform::DeviceFacts> inner_;
  std::mutex mutex_;
  std::function<std::optional<std::string>()> idfv_;
};

inline constexpr const char* kTestIdfv = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

class IdentityTest : public ::testing::Test {
 protected:
  // Platform seconds per real second: the 5-second pause takes 25 ms.
  static constexpr double kTimeScale = 200.0;

  void SetUp() override {
    std::string root = makeTempDir();
    platform::LinuxSettings settings;
    settings.dataRoot = root;
    settings.timeScale = kTimeScale;
    std::unique_ptr<platform::Platform> p = platform::makeLinuxPlatform(settings);
    auto facts = std::make_unique<ScriptedIdfvFacts>(std::move(p->device));
    facts_ = facts.get();
    facts_->setIdfv([] { return std::optional<std::string>(kTestIdfv); });
    p->device = std::move(facts);
    sandbox_ = std::make_unique<Sandbox>(std::move(p), root);
    resetServices();
    setApiBaseUrls(service_.baseUrl(), service_.baseUrl());
    config_ = NuvariConfig::create(kKey, kSecret);
    ZpUtils::setNuvariConfig(config_);
  }

  void TearDown() override {
    // Unregister the app's handlers first, so that no timeout still pending
    // calls into a finished test.
    ZpID::resetForTesting();
    drainQueues();
    resetServices();
  }

  static void resetServices() {
    ZpID::resetForTesting();
    ZPDB::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    NuvariFeatureFlagsManager::reset();
  }

  static void drainQueues() {
    platform::current().dispatch->background().drain();
    platform::current().dispatch->main().drain();
  }

  // Runs the identity gate as a request record does.
  static bool passGate() { return ZpID::initKey(kKey, kSecret) || ZpID::loadDeviceKeys(); }

  static std::optional<std::string> canonicalText() {
    std::optional<ZpDeviceKey> key = ZpID::canonicalKey();
    if (!key || !key->complete()) return std::nullopt;
    return *key->keySpace() + ":" + *key->uniqueId();
  }

  static std::vector<DeviceKeyRow> tableRows() { return ZPDB::initWithKey(kKey, kSecret).loadSQLiteDeviceKeys(); }

  static constexpr const char* kKey = "test-api-key";
  static constexpr const char* kSecret = "test-secret";

  ScriptedService service_;
  ScriptedIdfvFacts* facts_ = nullptr;
  std::unique_ptr<Sandbox> sandbox_;
  std::shared_ptr<NuvariConfig> config_;
};

}  // namespace nuvari::testing
