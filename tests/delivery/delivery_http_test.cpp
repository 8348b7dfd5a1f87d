// The delivery engine against the stand-in service over real HTTP on
// loopback: real event records, one by one and batched, and retries after
// the service failed in the ways a network fails. The platform clock runs
// 1000 times faster than real time so that retry pauses pass quickly.
#include <gtest/gtest.h>

#include <set>

#include "delivery/engine_support.h"
#include "nuvari_service/client.h"
#include "requests/api_prefix.h"
#include "support/damaged_db.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

class DeliveryOverHttp : public EngineTest {
 protected:
  explicit DeliveryOverHttp(double clockScale = 1000.0) : EngineTest(clockScale) {
    service::ServiceSettings settings;
    settings.accounts = {{kTestKey, kTestSecret}};
#ifdef NUVARI_SERVICE_BINARY
    settings.binary = NUVARI_SERVICE_BINARY;
#endif
    service_ = std::make_unique<service::ServiceProcess>(settings);
    if (service_->running()) setApiBaseUrls(service_->mainBase(), service_->alternateBase());
    auto session = makeSession();
    session->setSessionId(std::string("S-HTTP"));
    context().setCurrentSession(session);
  }
  ~DeliveryOverHttp() override {
    engine_.reset();
    resetApiBaseUrlsForTesting();
  }

  void SetUp() override { ASSERT_TRUE(service_->running()) << service_->error(); }

  // A real event record as the facade builds it.
  std::shared_ptr<ZPEvent> report(int n) {
    Map map{{"sessionId", Value("S-HTTP")},
            {"delta", Value(1.5)},
            {"name", Value("level_" + std::to_string(n % 7))},
            {"arguments", Value("{\"n\":" + std::to_string(n) + "}")},
            {"sequence", Value(static_cast<int64_t>(context().nextSequenceNumber()))}};
    auto event = std::make_shared<ZPEvent>(kTestKey, kTestSecret, map);
    eventQueue().push(event);
    return event;
  }

  // The "n" of every event the service decoded, in arrival order.
  std::vector<int> arrivedNumbers() {
    std::vector<int> out;
    for (const json& e : service_->events()) {
      const json& args = e["arguments"];
      if (args.is_object() && args.contains("n")) out.push_back(args["n"].get<int>());
    }
    return out;
  }

  // The "n" of the events whose request the service answered normally.
  std::vector<int> okAnswered() {
    std::vector<int> out;
    for (const json& r : service_->requests("event")) {
      const json& answer = r["answer"];
      if (answer.value("action", "") != "answer" || answer.value("http_status", 0) != 200) continue;
      const json& e = r["decoded"]["e"];
      if (e.is_object() && e.contains("n")) out.push_back(e["n"].get<int>());
    }
    return out;
  }

  bool allArrived(size_t n) {
    return waitUntil([&] { return arrivedNumbers().size() >= n && db().countEvents() == 0; },
                     std::chrono::seconds(30));
  }

  // Events sent one per request arrive once each, in order, all accepted.
  void expectEventsOneByOneArriveOnceInOrder() {
    makeEngine().start();
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i) report(i);
    ASSERT_TRUE(allArrived(kCount));
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(arrivedNumbers(), expected);
    service::EventIndexSummary summary = service_->eventIndexSummary();
    EXPECT_EQ(summary.duplicates, 0u);
    EXPECT_GE(summary.distinct, static_cast<size_t>(kCount));
    // Every request carries its own event and a current signature.
    for (const json& r : service_->requests("event")) EXPECT_EQ(r["verdict"], "accepted") << r.dump();
  }

  std::unique_ptr<service::ServiceProcess> service_;
};

// At the real pace the API thread sends the requests it built while the
// exchange before travelled (at the fast pace their "lag" is stale by then).
class DeliveryOverHttpInRealTime : public DeliveryOverHttp {
 protected:
  DeliveryOverHttpInRealTime() : DeliveryOverHttp(1.0) {}
};

TEST_F(DeliveryOverHttp, EventsOneByOneArriveOnceInOrderAndLeaveTheDatabase) {
  expectEventsOneByOneArriveOnceInOrder();
}

TEST_F(DeliveryOverHttpInRealTime, EventsOneByOneArriveOnceInOrderAndLeaveTheDatabase) {
  expectEventsOneByOneArriveOnceInOrder();
}

TEST_F(DeliveryOverHttp, BatchedEventsArriveInFewRequests) {
  context().setBatchesEvents(true);
  context().setBatchInterval(30);
  ZPEventThread& engine = makeEngine();
  engine.setBatchInterval(30);
  engine.setBatchesEvents(true);
  engine.start();
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) report(i);
  ASSERT_TRUE(allArrived(kCount));
  std::vector<int> numbers = arrivedNumbers();
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(arrivedNumbers().size(), static_cast<size_t>(kCount));  // none twice
  const size_t requests = service_->requests("event").size();
  EXPECT_LT(requests, 40u);
  size_t inBatch = 0;
  for (const json& e : service_->events()) inBatch += e.value("in_batch", false) ? 1 : 0;
  EXPECT_EQ(inBatch, static_cast<size_t>(kCount));
}

TEST_F(DeliveryOverHttp, FailedExchangesAreRetriedUntilTheServiceAnswers) {
  // An error page, a dropped connection, an unreadable and a cut answer,
  // each twice: the first event meets all of them before it gets through.
  ASSERT_TRUE(service_->script(json::array({
      {{"endpoint", "event"}, {"http_status", 500}, {"action", "garbage"}, {"times", 2}},
      {{"endpoint", "event"}, {"action", "drop"}, {"times", 2}},
      {{"endpoint", "event"}, {"action", "garbage"}, {"times", 2}},
      {{"endpoint", "event"}, {"action", "truncate"}, {"times", 2}},
  })));
  makeEngine().start();
  for (int i = 0; i < 5; ++i) report(i);
  ASSERT_TRUE(waitUntil([&] { return okAnswered().size() >= 5 && db().countEvents() == 0; },
                        std::chrono::seconds(30)));
  EXPECT_EQ(okAnswered(), (std::vector<int>{0, 1, 2, 3, 4}));
  std::vector<int> attemptsOfFirst;
  for (int n : arrivedNumbers()) attemptsOfFirst.push_back(n == 0);
  EXPECT_EQ(std::count(attemptsOfFirst.begin(), attemptsOfFirst.end(), 1), 9);
}

TEST_F(DeliveryOverHttp, ServerErrorsWithAReadableErrorBodyLoseNothing) {
  // A 500 whose body says "error" is the service failing, not a verdict on
  // the report: the session start and the events are all sent again.
  const json failure = {{"http_status", 500}, {"body", {{"status", "error"}, {"reason", "internal"}}}, {"times", 3}};
  json start = failure, event = failure;
  start["endpoint"] = "start";
  event["endpoint"] = "event";
  ASSERT_TRUE(service_->script(json::array({start, event})));
  makeEngine().start();
  eventQueue().push(makeSession());
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) report(i);
  auto acceptedStarts = [&] {
    size_t n = 0;
    for (const json& r : service_->requests("start")) n += r["answer"].value("http_status", 0) == 200 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return okAnswered().size() >= kCount && db().countEvents() == 0 && acceptedStarts() == 1; },
                        std::chrono::seconds(30)));
  std::vector<int> answered = okAnswered();
  std::sort(answered.begin(), answered.end());
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(service_->requests("start").size(), 4u);
}

TEST_F(DeliveryOverHttp, EventsReportedWhileTheServiceIsDownArriveWhenItIsBack) {
  makeEngine().start();
  for (int i = 0; i < 3; ++i) report(i);
  ASSERT_TRUE(allArrived(3));
  const std::string main = service_->mainBase(), alt = service_->alternateBase();
  // Nothing listens on these ports: every exchange fails.
  setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  for (int i = 3; i < 40; ++i) report(i);
  ASSERT_TRUE(waitUntil([&] { return db().countEvents() == 37; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some retry pauses pass
  EXPECT_EQ(arrivedNumbers().size(), 3u);
  setApiBaseUrls(main, alt);
  ASSERT_TRUE(allArrived(40));
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(arrivedNumbers(), expected);
}

TEST_F(DeliveryOverHttp, ReadableRowsOfADamagedDatabaseAreDeliveredAfterTheNextStart) {
  // An earlier process left a session start and 120 events in its file;
  // then one page of the events was overwritten on disk.
  constexpr int kCount = 120;
  ZPDB& earlier = db();  // taken before the transaction: db() locks the registry
  auto stored = makeSession();
  stored->setSessionId(std::string("S-HTTP"));
  ASSERT_TRUE(stored->writeToDatabase(earlier));
  ASSERT_TRUE(earlier.runInTransaction([&] {
    for (int i = 0; i < kCount; ++i) {
      ZPEvent event(kTestKey, kTestSecret,
                    Map{{"sessionId", Value("S-HTTP")},
                        {"name", Value("stored")},
                        {"arguments", Value("{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                                            std::string(200, 'p') + "\"}")}});
      event.setTimestamp(clock().now());
      ASSERT_TRUE(event.writeToDatabase(earlier));
    }
  }));
  const std::string path = earlier.filePath(NUVARI_DATABASE_PREFIX);
  ZPDB::resetForTesting();
  const std::vector<LeafPage> leaves = leafPagesOf(path, "events");
  ASSERT_GE(leaves.size(), 3u);
  const LeafPage damaged = leaves[leaves.size() / 2];
  overwritePage(path, damaged.page);
  ZPDB::initWithKey(kTestKey, kTestSecret);

  makeEngine().start();
  const size_t readable = kCount - static_cast<size_t>(damaged.rows);
  ASSERT_TRUE(waitUntil([&] { return arrivedNumbers().size() >= readable && db().countEvents() == 0; },
                        std::chrono::seconds(30)))
      << arrivedNumbers().size() << " of " << readable << " arrived";
  // Each readable row once, in order; the lost ones are those of the page.
  const std::vector<int> arrived = arrivedNumbers();
  EXPECT_EQ(arrived.size(), readable);
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  std::set<int> missing;
  for (int i = 0; i < kCount; ++i) missing.insert(i);
  for (int n : arrived) missing.erase(n);
  ASSERT_EQ(missing.size(), static_cast<size_t>(damaged.rows));
  EXPECT_EQ(*missing.rbegin() - *missing.begin() + 1, damaged.rows) << "the lost rows are one stretch";
  EXPECT_GT(*missing.begin(), 0);
  EXPECT_LT(*missing.rbegin(), kCount - 1);
  // The stored session start was saved too and reached the service.
  ASSERT_TRUE(waitUntil([&] {
    for (const json& r : service_->requests("start")) {
      if (r["answer"].value("http_status", 0) == 200) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace nuvari::testing
