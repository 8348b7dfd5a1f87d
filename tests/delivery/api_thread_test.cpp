// Both delivery threads running, with a frozen clock that the test moves:
// retry pauses and counters, order behind a held record, storing that goes
// on while a session waits to be sent, the tracking-authorisation wait.
#include "delivery/api_thread.h"

#include <gtest/gtest.h>

#include "delivery/engine_support.h"
#include "nuvari/config.h"
#include "platform/simulated/simulated_device.h"
#include "requests/api_prefix.h"

namespace nuvari::testing {
namespace {

std::string retryKeyOf(const ZPSAPI& record) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", record.timestamp());
  return ZpUtils::generateKeyForRetryCountWithKey(buf);
}

class DeliveryThreads : public EngineTest {
 protected:
  DeliveryThreads() {
    // Nothing answers here: identity and heartbeat requests fail at once.
    setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  }
  ~DeliveryThreads() override {
    engine_.reset();
    resetApiBaseUrlsForTesting();
  }
  ZPEventThread& startEngine() {
    ZPEventThread& engine = makeEngine();
    engine.start();
    return engine;
  }
};

TEST_F(DeliveryThreads, AFailingRecordIsRetriedAfter15Then30SecondsWithGrowingRetryCounts) {
  SendLog log;
  startEngine();
  // Retry counters are kept per creation time: give each its own.
  auto a = push("A", {-1, -1, 1}, true, &log);
  clock().advance(0.001);
  auto b = push("B", {-1, 1}, true, &log);
  clock().advance(0.001);
  auto c = push("C", {}, true, &log);
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() == 6 && db().countEvents() == 0; }));

  // A held record keeps the ones behind it waiting, in their order.
  EXPECT_EQ(log.names(), (std::vector<std::string>{"A", "A", "A", "B", "B", "C"}));
  auto attempts = a->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  const double gap1 = attempts[1].at - attempts[0].at, gap2 = attempts[2].at - attempts[1].at;
  EXPECT_GE(gap1, 15);
  EXPECT_LT(gap1, 30);
  EXPECT_GE(gap2, 30);
  EXPECT_LT(gap2, 60);
  EXPECT_EQ(attempts[0].retryCount, 0);
  EXPECT_EQ(attempts[1].retryCount, 1);
  EXPECT_EQ(attempts[2].retryCount, 2);
  // After a success the next failing record starts at 15 s again.
  auto bAttempts = b->attempts();
  ASSERT_EQ(bAttempts.size(), 2u);
  EXPECT_GE(bAttempts[1].at - bAttempts[0].at, 15);
  EXPECT_LT(bAttempts[1].at - bAttempts[0].at, 30);
  // Delivered: rows deleted, stored counters gone.
  for (auto& r : {a, b, c}) EXPECT_FALSE(NuvariUserDefaultsManager::containsKey(retryKeyOf(*r))) << r->name();
  EXPECT_TRUE(waitUntil([&] { return engine_->apiThread().ledger().recordsInFlight() == 0; }));
}

TEST_F(DeliveryThreads, RecordsDeliveredBackToBackGoOnceAndLeaveNoRowsNorCounters) {
  // More than one group of deletes, one failure in the middle (the group
  // so far is deleted before the pause).
  SendLog log;
  startEngine();
  std::vector<std::shared_ptr<ScriptedEvent>> records;
  for (int i = 0; i < 100; ++i) {
    records.push_back(push("r" + std::to_string(i), i == 50 ? std::vector<int32_t>{-1} : std::vector<int32_t>{}, true, &log));
    clock().advance(0.001);
  }
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() >= 101 && db().countEvents() == 0; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("r" + std::to_string(i));
    if (i == 50) expected.push_back("r50");
  }
  EXPECT_EQ(log.names(), expected);
  for (auto& r : records) EXPECT_FALSE(NuvariUserDefaultsManager::containsKey(retryKeyOf(*r))) << r->name();
  EXPECT_TRUE(waitUntil([&] { return engine_->apiThread().ledger().recordsInFlight() == 0; }));
}

TEST_F(DeliveryThreads, ARecordReadBackAfterARestartCountsTheAttemptOfTheEarlierProcess) {
  // An earlier process took the record (its first attempt) and stored its
  // row; here it is read back, and its first failure is its second attempt.
  ZPEvent stored(kTestKey, kTestSecret, Map{{"name", Value("left over")}});
  ASSERT_TRUE(stored.writeToDatabase(db()));
  const std::string key = retryKeyOf(stored);
  startEngine();
  ASSERT_TRUE(pumpUntil([&] { return NuvariUserDefaultsManager::containsKey(key); }));
  auto counter = NuvariUserDefaultsManager::getObject(key);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->integerValue(), 2);
}

TEST_F(DeliveryThreads, ARefusedRecordIsNotRetriedAndItsRowGoes) {
  SendLog log;
  startEngine();
  push("refused", {0}, true, &log);
  push("next", {}, true, &log);
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() == 2 && db().countEvents() == 0; }));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"refused", "next"}));
}

TEST_F(DeliveryThreads, AnObjectThatIsNoRecordIsDiscardedWithoutStoppingTheQueue) {
  SendLog log;
  ZPEventThread& engine = startEngine();
  engine.apiThread().apiEventQueue().push(std::make_shared<ControlWord>("not a record"));
  push("after", {}, true, &log);
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return engine.apiThread().apiEventQueue().count() == 0; }));
}

// A session whose start cannot be sent yet (its identity gate fails while
// the service is unreachable): the API thread holds it and retries it.
class HeldSession : public ZPSession {
 public:
  HeldSession(int failures, SendLog& log) : ZPSession(kTestKey, kTestSecret), failures_(failures), log_(log) {}
  int32_t send() override {
    const int32_t outcome = failures_.fetch_sub(1) > 0 ? -1 : 1;
    log_.add("session");
    setSent(outcome);
    return outcome;
  }

 private:
  std::atomic<int> failures_;
  SendLog& log_;
};

TEST_F(DeliveryThreads, WhileTheSessionCannotBeSentArrivalsAreStoredAndWaitBehindIt) {
  SendLog log;
  ZPEventThread& engine = startEngine();
  // Let state 0 pass and the loop reach state 1.
  ASSERT_TRUE(pumpUntil([&] { return engine.apiThread().failedLastPull(); }, 0.5));
  auto session = std::make_shared<HeldSession>(2, log);
  session->setTimestamp(clock().now());
  eventQueue().push(session);
  ASSERT_TRUE(waitUntil([&] { return log.names().size() == 1; }));
  // The frozen clock does not move: the session's retry pause has begun,
  // and what arrives now is stored at once but not sent before it.
  std::vector<std::shared_ptr<ScriptedEvent>> events;
  for (int i = 0; i < 50; ++i) events.push_back(push("during_pause", {}, true, &log));
  ASSERT_TRUE(waitUntil([&] { return db().countEvents() == 50; }));
  EXPECT_EQ(db().sessions().size(), 1u);
  EXPECT_EQ(log.names().size(), 1u);
  // Two failed attempts, then the start goes out, then its events, in order.
  ASSERT_TRUE(pumpUntil([&] { return log.names().size() == 53 && db().countEvents() == 0; }, 1.0));
  const std::vector<std::string> names = log.names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"session", "session", "session"}));
  for (size_t i = 3; i < names.size(); ++i) EXPECT_EQ(names[i], "during_pause") << i;
  EXPECT_TRUE(db().sessions().empty());
}

// The device's control handle; made before the fixture's members exist.
std::shared_ptr<platform::SimulatedDevice> gDevice;

class TrackingWait : public EngineTest {
 protected:
  TrackingWait() : EngineTest(makeDevice()), device_(gDevice) {}
  static std::unique_ptr<Sandbox> makeDevice() {
    std::string root = makeTempDir();
    platform::LinuxSettings settings = clockSettings(0.0);
    settings.dataRoot = root;
    platform::SimulatedDeviceSettings device;
    device.trackingStatus = 0;  // not answered yet
    auto p = platform::makeSimulatedDevice(settings, device, &gDevice);
    return std::make_unique<Sandbox>(std::move(p), root);
  }
  std::shared_ptr<platform::SimulatedDevice> device_;
};

TEST_F(TrackingWait, SendingWaitsForTheTrackingAnswerAtMostTheConfiguredTime) {
  struct Case {
    int64_t waitSeconds;
    int64_t answerAfterPauses;  // < 0: never answered
    int64_t pausesAtMost;
  };
  // First session 10 s ago: at most 60 - 10 = 50 one-second pauses. The
  // pauses are counted, not timed: the pumped clock overshoots each one by
  // however long the thread takes to wake.
  const Case cases[] = {{60, 20, 21}, {60, -1, 50}, {0, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitSeconds * 1000 + c.answerAfterPauses);
    engine_.reset();
    device_->setTrackingStatus(0);
    auto config = std::make_shared<NuvariConfig>(kTestKey, kTestSecret);
    config->setWaitForTrackingAuthorizationWithTimeoutInterval(c.waitSeconds);
    ZpUtils::setNuvariConfig(config);
    const double start = clock().now();
    NuvariUserDefaultsManager::setInteger(static_cast<int64_t>(start) - 10, "first_session_time");
    ZPEventThread& engine = makeEngine();
    engine.start();
    auto e = push("first");
    // The clock stays put until the wait has begun, so that the allowed
    // number of pauses is reckoned from the test's start time.
    if (c.waitSeconds > 0) {
      ASSERT_TRUE(waitUntil([&] { return engine.apiThread().trackingWaitPauses() >= 1; }));
    }
    int64_t answeredAt = -1;  // pauses taken when the answer came
    ASSERT_TRUE(pumpUntil(
        [&] {
          const int64_t pauses = engine.apiThread().trackingWaitPauses();
          if (c.answerAfterPauses >= 0 && answeredAt < 0 && pauses >= c.answerAfterPauses) {
            answeredAt = pauses;
            device_->setTrackingStatus(3);
          }
          return !e->attempts().empty();
        },
        0.25));
    const int64_t pauses = engine.apiThread().trackingWaitPauses();
    const double sentAt = e->attempts().front().at - start;
    if (c.answerAfterPauses >= 0) {
      // The answer ends the wait at the next look.
      ASSERT_GE(answeredAt, c.answerAfterPauses);
      EXPECT_LE(pauses, answeredAt + 1);
      EXPECT_GE(sentAt, static_cast<double>(c.answerAfterPauses));
    } else {
      EXPECT_EQ(pauses, c.pausesAtMost);
      EXPECT_GE(sentAt, static_cast<double>(c.pausesAtMost));
    }
    EXPECT_LE(pauses, c.pausesAtMost);
  }
}

}  // namespace
}  // namespace nuvari::testing
