#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nuvari::platform {
namespace {

TEST(ClockTest, FrozenClockMovesOnlyWhenAdvancedAndWakesSleepers) {
  Clock clock(0.0, 1000.0);
  EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
  EXPECT_DOUBLE_EQ(clock.absoluteNow(), 1000.0 - kAbsoluteEpochOffset);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepFor(60);
    woke = true;
  });
  // The sleeper may start before or after any advance; keep moving the
  // clock until it wakes. A frozen clock that never moved would hang here.
  while (!woke) {
    clock.advance(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
  EXPECT_GE(clock.now(), 1060.0);
}

TEST(ClockTest, ScaledClockSleepsFasterThanRealTime) {
  Clock clock(10000.0, 0.0);
  auto start = std::chrono::steady_clock::now();
  clock.sleepFor(300);  // 30 ms of real time
  auto real = std::chrono::steady_clock::now() - start;
  EXPECT_GE(clock.now(), 300.0);
  // An unscaled sleep would take five minutes; anything far below that
  // shows the scale was applied (the bound is loose on purpose).
  EXPECT_LT(real, std::chrono::seconds(60));
}

}  // namespace
}  // namespace nuvari::platform
