// Ad revenue and events from many app threads at once while sending runs
// start (each move to the background starts one), with aggregation switched
// on by the stored remote configuration and the service unreachable: every
// ad revenue report ends up folded exactly once, every event stored. Meant
// to run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "admon/batch_manager.h"
#include "config/config_manager.h"
#include "delivery/event_thread.h"
#include "facade/facade_fixture.h"
#include "storage/zpdb.h"
#include "util/zp_utils_values.h"

namespace nuvari::testing {
namespace {

class AdRevenueConcurrencyTest : public FacadeFixture {};

TEST_F(AdRevenueConcurrencyTest, NoReportIsLostOrFoldedTwiceWhileRunsSend) {
  NuvariInternal::holdInfrastructureForTesting(false);
  NuvariUserDefaultsManager::setObject(NXConfigModel{true, false}.encode(), kPersistedConfigKey);
  auto config = NuvariConfig::create(kKey, kSecret);
  config->setSkAdNetworkEnabled(false);
  Nuvari::start(config);
  NuvariInternal::drainQueues();
  std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(NXBatchManager::canBatchAdmonEvents());

  constexpr int kThreads = 8;
  constexpr int kCalls = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0) {
          NuvariAdData data(t % 2 ? "net-a" : "net-b", "USD", 0.25);
          data.setImpressionId(std::to_string(t) + "-" + std::to_string(i));
          Nuvari::adRevenue(data);
        } else {
          Nuvari::event("tap", Map{{"thread", t}, {"i", i}});
        }
      }
    });
  }
  std::thread lifecycle([this] {
    for (int i = 0; i < 4; ++i) {
      background();
      foreground();
    }
  });
  for (std::thread& th : threads) th.join();
  lifecycle.join();

  std::shared_ptr<NXBatchManager> batches = NXBatchManager::instance();
  ASSERT_TRUE(batches);
  ASSERT_TRUE(eventually([&] { return batches->pendingReports() == 0; }, 20.0));
  platform::current().dispatch->concurrent().drain();
  int64_t folded = 0;
  double summed = 0;
  for (const auto& aggregate : thread->database().admonEvents()) {
    const Value args = ZpUtils::jsonStringToDictionary(aggregate->arguments());
    folded += args.get("admon_count")->integerValue();
    summed += args.get("r")->doubleValue();
  }
  EXPECT_EQ(folded, kThreads * kCalls / 2) << "each report folded once";
  EXPECT_DOUBLE_EQ(summed, kThreads * kCalls / 2 * 0.25);
  const int64_t events = kThreads * kCalls / 2;
  EXPECT_TRUE(eventually([&] { return thread->database().countEvents() >= events; }, 10.0))
      << thread->database().countEvents() << " of " << events << " events stored";
}

}  // namespace
}  // namespace nuvari::testing
