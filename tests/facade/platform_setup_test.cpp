// Choosing the Linux platform's settings before start: refused API bases
// change nothing; accepted ones are used by the requests.
#include <gtest/gtest.h>

#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "nuvari/platform_setup.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "support/sandbox.h"

namespace nuvari::testing {
namespace {

TEST(PlatformSetupTest, ChecksTheApiBasesAndInstallsThePlatform) {
  NuvariInternal::resetForTesting();
  const std::string root = makeTempDir("nuvari-setup");
  NuvariPlatformSettings settings;
  settings.dataRoot = root;
  settings.apiBaseUrl = "http://127.0.0.1:9/v2/";
  EXPECT_FALSE(NuvariPlatform::setup(settings));
  EXPECT_NE(mainApiBaseUrl(), "http://127.0.0.1:9/v2/");

  settings.apiBaseUrl = "http://127.0.0.1:9/api/v1/";
  ASSERT_TRUE(NuvariPlatform::setup(settings));
  EXPECT_EQ(mainApiBaseUrl(), "http://127.0.0.1:9/api/v1/");
  EXPECT_EQ(alternateApiBaseUrl(), "http://127.0.0.1:9/api/v1/");
  EXPECT_EQ(platform::current().app.applicationSupportDir.rfind(root, 0), 0u);

  // The life cycle reaches the facade through the installed platform.
  NuvariInternal::holdInfrastructureForTesting(true);
  Nuvari::startSession("k", "s");
  NuvariPlatform::appDidEnterBackground();
  NuvariInternal::drainQueues();
  EXPECT_TRUE(NuvariInternal::wasAppInBackground());
  NuvariPlatform::appDidBecomeActive();
  NuvariInternal::drainQueues();
  EXPECT_FALSE(NuvariInternal::wasAppInBackground());

  EXPECT_FALSE(NuvariPlatform::setup(settings)) << "refused once a session started";
  NuvariInternal::resetForTesting();
  resetApiBaseUrlsForTesting();
  removeTree(root);
}

}  // namespace
}  // namespace nuvari::testing
