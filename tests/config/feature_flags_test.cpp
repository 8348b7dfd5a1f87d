// The feature-flag cache over the real preference store.
#include <gtest/gtest.h>

#include "config/feature_flags_manager.h"
#include "identity/device_facts.h"
#include "nuvari/config.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace nuvari {
namespace {

// The tests hand flag maps to the static NuvariFeatureFlagsManager, then check its refresh mark,
// the cached version and the effect on the app's NuvariConfig. The manager, its cache and the
// current configuration are shared by the whole process, so the fixture clears the stores and the
// manager before and after each test. A test that needs a configuration sets it before it applies
// flags.
class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    NuvariFeatureFlagsManager::reset();
  }
  testing::Sandbox sandbox_;
};

TEST_F(FeatureFlagsTest, FreshInstallNeedsRefreshAndReportsVersionZero) {
  EXPECT_TRUE(NuvariFeatureFlagsManager::isRefreshNeeded());
  EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "0");
  NuvariFeatureFlagsManager::useCachedFeatureFlagsConfig();  // nothing cached
  // Using the cache clears the mark even when there was nothing to apply.
  EXPECT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());
  EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "0");
}

TEST_F(FeatureFlagsTest, FlagsAreCachedAppliedAndReappliedFromTheCache) {
  auto config = NuvariConfig::create("k", "s");
  ZpUtils::setNuvariConfig(config);
  // The switch must be on beforehand, or the false below would not show that the flag was applied.
  ASSERT_TRUE(config->skAdNetworkEnabled());

  const Map flags{{"skadnetwork_enabled", false}, {"config_version", "v7"}};
  NuvariFeatureFlagsManager::setFeatureFlags(&flags);
  EXPECT_FALSE(config->skAdNetworkEnabled());
  EXPECT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());
  EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "v7");
  // The whole map is stored, with the version among the flags.
  std::optional<Value> stored = NuvariUserDefaultsManager::getObject("cached_feature_flags_config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Value(flags));

  // A marked refresh stays until flags are set again; the cache survives.
  NuvariFeatureFlagsManager::markRefreshNeeded();
  EXPECT_TRUE(NuvariFeatureFlagsManager::isRefreshNeeded());
  // Turned back on by hand, so that the false below can only come from the cached flags.
  config->setSkAdNetworkEnabled(true);
  NuvariFeatureFlagsManager::useCachedFeatureFlagsConfig();
  EXPECT_FALSE(config->skAdNetworkEnabled());
  EXPECT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());

  // A null map clears the mark and keeps the cache.
  NuvariFeatureFlagsManager::markRefreshNeeded();
  NuvariFeatureFlagsManager::setFeatureFlags(nullptr);
  EXPECT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());
  EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "v7");
}

TEST_F(FeatureFlagsTest, FlagsWithoutConfigurationAreStillCached) {
  ZpUtils::setNuvariConfig(nullptr);
  const Map flags{{"skadnetwork_enabled", true}, {"config_version", "3"}};
  NuvariFeatureFlagsManager::setFeatureFlags(&flags);
  EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "3");
}

TEST_F(FeatureFlagsTest, UnusableVersionReadsAsZero) {
  // A version without text, one of the wrong type, and none at all. Each map replaces the one
  // before it in the cache.
  const Map cases[] = {Map{{"config_version", ""}}, Map{{"config_version", List{}}}, Map{{"other", 1}}};
  for (const Map& flags : cases) {
    NuvariFeatureFlagsManager::setFeatureFlags(&flags);
    EXPECT_EQ(NuvariFeatureFlagsManager::getFeatureFlagsConfigVersion(), "0");
  }
}

TEST_F(FeatureFlagsTest, RequestParamsCarryTheDeviceFacts) {
  Map params = NuvariFeatureFlagsManager::getRequestParams();
  const Value* v = params.find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->stringOr(""), ZpUtils::systemVersion());
  for (const auto& [key, value] : params) {
    // The fallback is empty as well, so a value that is not text fails here too.
    EXPECT_FALSE(value.stringOr("").empty()) << key;
  }
  NuvariFeatureFlagsManager::reset();
  // The parameters do not depend on the manager's state: a reset leaves them equal.
  EXPECT_EQ(NuvariFeatureFlagsManager::getRequestParams(), params);
}

}  // namespace
}  // namespace nuvari
