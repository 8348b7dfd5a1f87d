/*
 * Checks the pure timing rules for heartbeats, send retries, session retries and pulls. The growth
 * tests feed each result back in as the next input, as a retry loop would, until the cap holds.
 * The table tests pass the current time in as a plain number, so no clock or thread is involved
 * and a failing row prints its description.
 */
#include "delivery/retry_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace nuvari::delivery {
namespace {

TEST(RetryScheduleTest, HeartbeatPeriodsDoubleFrom300To26000) {
  std::vector<double> periods;
  double interval = kFirstHeartbeatInterval;
  for (int i = 0; i < 10; ++i) {
    periods.push_back(interval);
    interval = nextHeartbeatInterval(interval);
  }
  // Doubling 19200 would give 38400, so the step is cut to 26000 and stays there. Exact comparison
  // works because these are whole numbers that a double holds exactly.
  EXPECT_EQ(periods, (std::vector<double>{300, 600, 1200, 2400, 4800, 9600, 19200, 26000, 26000, 26000}));
}

TEST(RetryScheduleTest, SendAndSessionPausesDoubleFrom15To300) {
  // The cap takes effect after 240, where doubling would give 480. The repeated 300 shows that the
  // value then stays put.
  const std::vector<double> expected{15, 30, 60, 120, 240, 300, 300};
  std::vector<double> send, session;
  double s = kFirstSendRetryDelay, k = kFirstSessionRetryInterval;
  for (size_t i = 0; i < expected.size(); ++i) {
    send.push_back(s);
    session.push_back(k);
    s = nextSendRetryDelay(s);
    k = nextSessionRetryInterval(k);
  }
  EXPECT_EQ(send, expected);
  EXPECT_EQ(session, expected);
}

// Without batching, the wait is the time to the next heartbeat, limited by the heartbeat period
// and by 86400: 500 ahead with a period of 300 gives 300. A heartbeat that is due gives 0, unless
// the last send failed, when the full period of 600 applies. Batching shortens the wait only when
// it is on, has a non-zero interval and has something waiting: a deadline 10 ahead gives 10, one
// 100 ahead is limited to the interval of 30, and a passed one gives 0.
TEST(RetryScheduleTest, CurrentTimeoutTable) {
  struct Case {
    const char* what;
    EventTimeoutInputs in;
    double expected;
  };
  const double now = 1000;
  const Case cases[] = {
      {"heartbeat ahead", {now, now + 120, 300, false, false, 0, 0, false}, 120},
      {"heartbeat ahead beyond period", {now, now + 500, 300, false, false, 0, 0, false}, 300},
      {"heartbeat ahead beyond a day", {now, now + 200000, 100000, false, false, 0, 0, false}, 86400},
      {"heartbeat due", {now, now, 300, false, false, 0, 0, false}, 0},
      {"heartbeat due, last send failed", {now, now - 5, 600, true, false, 0, 0, false}, 600},
      {"batching, deadline 10 s ahead", {now, now + 120, 300, false, true, 30, now + 10, true}, 10},
      {"batching, deadline passed", {now, now + 120, 300, false, true, 30, now - 3, true}, 0},
      {"batching, deadline 100 s ahead", {now, now + 120, 300, false, true, 30, now + 100, true}, 30},
      {"batching, nothing waiting", {now, now + 120, 300, false, true, 30, now + 10, false}, 120},
      {"batching switched off", {now, now + 120, 300, false, false, 30, now + 10, true}, 120},
      {"batch interval 0", {now, now + 120, 300, false, true, 0, now + 10, true}, 120},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(currentTimeout(c.in), c.expected) << c.what;
}

// After an empty pull or a failed send, the larger of the thread's timeout and the failure delay
// counts: 1 against 8 gives 8, 40 against 8 gives 40. The heartbeat period limits the result with
// or without a failure, so 1024 and 900 both become 300.
TEST(RetryScheduleTest, ApiPullTimeoutTable) {
  struct Case {
    const char* what;
    ApiPullInputs in;
    double expected;
  };
  const double now = 1000;
  const Case cases[] = {
      {"no failure: event thread's timeout", {40, false, false, false, 0, false, now, 0, 2, 300}, 40},
      {"no failure, capped by heartbeat period", {900, false, false, false, 0, false, now, 0, 2, 300}, 300},
      {"empty pull: failure delay when larger", {1, true, false, false, 0, false, now, 0, 8, 300}, 8},
      {"failed send: timeout when larger", {40, false, true, false, 0, false, now, 0, 8, 300}, 40},
      {"failure delay capped by heartbeat", {1, true, false, false, 0, false, now, 0, 1024, 300}, 300},
      {"batching with waiting records", {1, true, false, true, 30, true, now, now + 12, 8, 300}, 30},
      {"batching, long overdue deadline", {1, true, false, true, 30, true, now, now - 50, 8, 300}, 20},
      {"batching, nothing waiting", {1, true, false, true, 30, false, now, now + 12, 8, 300}, 8},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(apiPullTimeout(c.in), c.expected) << c.what;
}

TEST(RetryScheduleTest, TrackingWaitSteps) {
  // The steps are what is left of the wait: 1000 + 60 - 1010 = 50. The other two calls would come
  // out at -10 and -40, and are held at 0.
  EXPECT_EQ(trackingWaitSteps(1000, 60, 1010), 50);
  EXPECT_EQ(trackingWaitSteps(1000, 0, 1010), 0);
  EXPECT_EQ(trackingWaitSteps(1000, 60, 1100), 0);
}

}  // namespace
}  // namespace nuvari::delivery
