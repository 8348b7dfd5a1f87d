/*
 * Runs the delivery queue against a simulated clock that stands still until a test advances it, so
 * a timed pull expires only when the test says so. The first two tests stay on one thread and
 * settle order, null handling and bounded pulls. The other three add real threads for an expiring
 * wait, for wake-ups and for competing producers. Real sleeps merely give the other thread a
 * chance to run; they do not move the platform clock that deadlines are measured on.
 */
#include "delivery/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "requests/zpsapi.h"
#include "support/sandbox.h"

namespace nuvari {
namespace {

// A minimal item: the queue only needs a shared object to pass around.
struct Numbered : QueueItem {
  explicit Numbered(int n) : id(n) {}
  int id;
};

std::shared_ptr<QueueItem> item(int n) { return std::make_shared<Numbered>(n); }
// The downcast is unchecked, so the pointer must be non-null and must come from item().
int idOf(const std::shared_ptr<QueueItem>& q) { return static_cast<const Numbered&>(*q).id; }

class QueueTest : public ::testing::Test {
 protected:
  static platform::LinuxSettings frozen() {
    platform::LinuxSettings s;
    s.timeScale = 0.0;
    s.clockStart = 1'700'000'000.0;
    return s;
  }
  // Members are built in declaration order and destroyed in reverse, so the sandbox with its
  // frozen clock exists before queue_ and outlives it.
  testing::Sandbox sandbox_{frozen()};
  platform::Clock& clock() { return *platform::current().clock; }
  Queue queue_;
};

TEST_F(QueueTest, PushedItemsLeaveInOrderAndPutbackJumpsTheLine) {
  queue_.push(item(1));
  queue_.push(item(2));
  queue_.putback(item(3));
  queue_.push(nullptr);
  queue_.putback(nullptr);
  EXPECT_EQ(queue_.count(), 3u);
  // The snapshot leaves the items queued: the pulls below still find all three, in the order 3, 1,
  // 2.
  auto snapshot = queue_.getItems();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(idOf(snapshot.front()), 3);
  EXPECT_EQ(idOf(queue_.newPull()), 3);
  // A timeout of zero or less still hands over an item that is already waiting. On the empty
  // queue, zero returns null without blocking, which matters because nothing here advances the
  // clock.
  EXPECT_EQ(idOf(queue_.newPullWithTimeout(0)), 1);
  EXPECT_EQ(idOf(queue_.newPullWithTimeout(-1)), 2);
  EXPECT_EQ(queue_.count(), 0u);
  EXPECT_EQ(queue_.newPullWithTimeout(0), nullptr);
}

TEST_F(QueueTest, PullAvailableTakesOnlyWhatIsThereOldestFirst) {
  for (int i = 0; i < 5; ++i) queue_.push(item(i));
  auto some = queue_.pullAvailable(3);
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(idOf(some[0]), 0);
  EXPECT_EQ(idOf(some[2]), 2);
  auto rest = queue_.pullAvailable(10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(idOf(rest[1]), 4);
  EXPECT_TRUE(queue_.pullAvailable(10).empty());
}

TEST_F(QueueTest, TimedPullGivesUpOnlyAfterItsPlatformDeadline) {
  std::atomic<bool> done{false};
  // Starts non-null so that the null seen at the end must have been written by the pull.
  std::shared_ptr<QueueItem> got = item(-1);
  const double start = clock().now();
  double finishedAt = 0;
  std::thread consumer([&] {
    got = queue_.newPullWithTimeout(0.5);
    finishedAt = clock().now();
    done = true;
  });
  // The frozen clock has not moved: the pull must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done);
  // Time moves in steps of 0.1, so the 0.5 wait needs about five of them. The short real sleep
  // lets the consumer notice each step.
  while (!done) {
    clock().advance(0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  consumer.join();
  EXPECT_EQ(got, nullptr);
  // finishedAt is a plain double; reading it is well ordered because join() has already returned.
  EXPECT_GE(finishedAt - start, 0.5);
  EXPECT_EQ(queue_.count(), 0u);
}

TEST_F(QueueTest, WaitingConsumersWakeWhenAnItemArrives) {
  // Untimed and timed pulls both return the pushed item although the
  // frozen clock never reaches their deadline.
  for (bool timed : {false, true}) {
    std::shared_ptr<QueueItem> got;
    std::thread consumer([&] { got = timed ? queue_.newPullWithTimeout(3600) : queue_.newPull(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue_.push(nullptr);  // ignored: wakes nobody, adds nothing
    queue_.push(item(timed ? 8 : 7));
    consumer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(idOf(got), timed ? 8 : 7);
    EXPECT_EQ(queue_.count(), 0u);
  }
}

TEST_F(QueueTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue_.push(item(p * kEach + i));
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  while (received < kProducers * kEach) {
    auto got = queue_.newPullWithTimeout(3600);
    ASSERT_NE(got, nullptr);
    // Undoes the producers' numbering p * kEach + i: id 4003 gives producer 2, item 3.
    const int p = idOf(got) / kEach, i = idOf(got) % kEach;
    // Items of different producers may interleave freely, but each producer's own numbers must
    // rise. Starting last at -1 lets item 0 pass.
    EXPECT_GT(i, last[p]);
    last[p] = i;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue_.count(), 0u);
}

}  // namespace
}  // namespace nuvari
