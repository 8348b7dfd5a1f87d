// Facade calls from many app threads at once: events, revenue, custom user
// ids and global properties, with the infrastructure held (every record is
// inspected) and with the delivery threads running (records are stored while
// the app keeps calling). Meant to run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "delivery/event_thread.h"
#include "facade/facade_fixture.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"

namespace nuvari::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

// Each thread reports kCallsPerThread events or revenues and changes the
// user id and a global property along the way.
void hammer(int thread) {
  for (int i = 0; i < kCallsPerThread; ++i) {
    if (i % 4 == 0) {
      Nuvari::revenue("EUR", 0.5 * i);
    } else {
      Nuvari::event("tap", Map{{"thread", thread}, {"i", i}});
    }
    if (i % 10 == 0) {
      Nuvari::setCustomUserId("user-" + std::to_string(thread));
      Nuvari::setGlobalProperty("p" + std::to_string(thread % 5), std::to_string(i), true);
      (void)Nuvari::getGlobalProperties();
      (void)Nuvari::sessionID();
    }
  }
}

void runThreads() {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      hammer(t);
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
}

class ConcurrencyTest : public FacadeFixture {};

TEST_F(ConcurrencyTest, EveryCallGetsItsOwnSequenceNumber) {
  Nuvari::startSession(kKey, kSecret);
  runThreads();

  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kCallsPerThread));
  std::set<uint64_t> sequences;
  for (const auto& e : events) {
    sequences.insert(e->sequence());
    EXPECT_EQ(e->sessionId().value_or(""), Nuvari::sessionID());
  }
  EXPECT_EQ(sequences.size(), events.size()) << "no sequence number is handed out twice";
  EXPECT_EQ(*sequences.begin(), 1u);
  EXPECT_EQ(*sequences.rbegin(), events.size());

  const Map props = Nuvari::getGlobalProperties();
  EXPECT_EQ(props.size(), 5u);
  const std::string user = ZpUtils::getCustomUserId().value_or("");
  EXPECT_EQ(user.rfind("user-", 0), 0u);
}

TEST_F(ConcurrencyTest, CallsWhileTheDeliveryThreadsStoreRecords) {
  NuvariInternal::holdInfrastructureForTesting(false);
  Nuvari::startSession(kKey, kSecret);
  NuvariInternal::drainQueues();
  std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
  ASSERT_TRUE(thread);

  // Life-cycle changes and batch switches arrive while the app reports.
  std::thread lifecycle([this] {
    for (int i = 0; i < 5; ++i) {
      Nuvari::setBatchesEvents(i % 2 == 0);
      background();
      foreground();
    }
  });
  runThreads();
  lifecycle.join();

  // The service is unreachable, so every reported event stays stored.
  const int64_t expected = kThreads * kCallsPerThread;
  EXPECT_TRUE(eventually([&] { return thread->database().countEvents() >= expected; }, 10.0))
      << thread->database().countEvents() << " of " << expected << " stored";
}

TEST_F(ConcurrencyTest, StartsRacingFromManyThreadsStartOneSession) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { Nuvari::startSession(kKey, kSecret); });
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(Nuvari::sessionStarted());
  EXPECT_EQ(queuedSessions().size(), 1u);
}

}  // namespace
}  // namespace nuvari::testing
