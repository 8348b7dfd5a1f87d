// The facade's purchase operations on the simulated phone: what each form
// queues and under which name, the JSON form and its log line, automatic
// tracking switched by the app and by the service's answer, and purchases
// made before the first session.
#include <gtest/gtest.h>

#include <mutex>

#include "facade/facade_fixture.h"
#include "store/zp_store.h"
#include "util/json.h"
#include "util/log.h"

namespace nuvari::testing {
namespace {

// Turns purchases from a simulated store into facade calls and checks the events that come out. A
// transaction is reported only after the store has answered with its product, so tests call
// settle() between a purchase and reading events(). The JSON form brings its product along and
// needs no such wait. Automatic tracking adds a second route, in which the store's own queue is
// watched and no facade call is made for the purchase.
class PurchasesTest : public FacadeFixture {
 protected:
  void SetUp() override {
    FacadeFixture::SetUp();
    // launch() creates the simulated phone inside the base SetUp(), so the store can be filled
    // only after it.
    store().addProduct({"gems", "Gems", 0.99, "USD"});
  }
  platform::SimulatedStore& store() { return *device().store(); }
  NuvariStoreTransaction bought(int64_t quantity = 1) { return *store().makeTransaction("gems", quantity); }

  // Lets the store's answers arrive and be reported.
  void settle() {
    // The first drain lets queued work send its product requests; without it the count could be
    // zero because nothing had been asked yet. The second drain lets the answers become events.
    NuvariInternal::drainQueues();
    ASSERT_TRUE(eventually([] { return ZpStore::outstandingProductRequests() == 0; }));
    NuvariInternal::drainQueues();
  }
  std::vector<std::pair<std::string, Value>> events() {
    std::vector<std::pair<std::string, Value>> out;
    // queuedEvents() returns everything queued since the launch, so counts in these tests add up
    // from one call to the next.
    for (const auto& e : queuedEvents()) out.emplace_back(e->name(), parseJsonDocument(e->arguments()).value_or(Value()));
    return out;
  }
};

TEST_F(PurchasesTest, EveryManualFormReportsUnderItsName) {
  Nuvari::startSession(kKey, kSecret);
  Nuvari::revenue(bought());
  Nuvari::revenue(bought(), Map{{"from", "revenue"}});
  Nuvari::customRevenue("custom", bought());
  Nuvari::customRevenue("custom_attrs", bought(), Map{{"from", "custom"}});
  Nuvari::iapComplete(bought());
  Nuvari::iapComplete(bought(), "named");
  // Value first, then its key; the list ends at its first null.
  Nuvari::iapComplete(bought(), List{3, "level", "forest", "zone", Value(), "ignored"});
  // The value stands before its key, the reverse of eventWithArgs(): "gold" is stored under
  // "tier". The transaction's quantity of 2 comes out as "pq".
  Nuvari::iapComplete(bought(2), "named_attrs", List{"gold", "tier"});
  settle();

  const auto e = events();
  ASSERT_EQ(e.size(), 8u);
  // The forms without a name report as "__iap__", also when they carry attributes.
  const std::vector<std::string> names{"__iap__", "__iap__", "custom", "custom_attrs",
                                       "__iap__", "named",   "__iap__", "named_attrs"};
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].first, names[i]) << i;
    EXPECT_EQ(e[i].second.get("pk")->stringOr(""), "gems") << i;
    EXPECT_TRUE(e[i].second.get("is_revenue_event")->boolValue()) << i;
  }
  EXPECT_EQ(e[1].second.get("from")->stringOr(""), "revenue");
  EXPECT_EQ(e[3].second.get("from")->stringOr(""), "custom");
  EXPECT_EQ(e[6].second.get("level")->integerValue(), 3);
  EXPECT_EQ(e[6].second.get("zone")->stringOr(""), "forest");
  EXPECT_EQ(e[6].second.get("ignored"), nullptr);
  EXPECT_EQ(e[7].second.get("tier")->stringOr(""), "gold");
  EXPECT_EQ(e[7].second.get("pq")->integerValue(), 2);
}

TEST_F(PurchasesTest, JsonFormIsReportedAtOnceAndUnparsableTextIsLoggedAndDropped) {
  Nuvari::startSession(kKey, kSecret);
  // Two texts are the transaction and its product, and the event gets the default name. With three
  // texts, as in the next call, the first one is the name.
  Nuvari::customRevenue(R"({"transactionId":"5","productId":"p"})", R"({"attributes":{"name":"P"}})");
  Nuvari::customRevenue("json_buy", R"({"transactionId":"6"})", "{}");
  std::mutex mutex;
  std::vector<std::string> lines;
  auto config = NuvariConfig::create(kKey, kSecret);
  config->setLogHandler([&](NuvariLogLevel level, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(nuvariLogLevelName(level)) + " " + line);
  });
  config->setLogLevel(NuvariLogLevel::Error);
  // Only the log follows this config; the running session is not started again with it.
  log::follow(config);
  Nuvari::customRevenue("broken", "{not json", "{}");
  // Here the transaction is valid JSON and the product text is empty, which does not parse. Each
  // of the two texts can thus cause the log line.
  Nuvari::customRevenue("broken", "{}", "");
  // Flushing hands the pending lines to the handler before it is detached. The detaching matters
  // because the handler refers to this test's local variables.
  log::flush();
  log::follow(nullptr);

  const auto e = events();  // no store answer needed
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first, "__iap__");
  EXPECT_EQ(e[0].second.get("pk")->stringOr(""), "p");
  EXPECT_TRUE(e[0].second.get("SKNV")->boolValue());
  EXPECT_EQ(e[1].first, "json_buy");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"error Error parsing JSON.", "error Error parsing JSON."}));
}

TEST_F(PurchasesTest, AutomaticTrackingFollowsTheAppAndTheService) {
  Nuvari::startSession(kKey, kSecret);
  store().purchase("gems");
  settle();
  EXPECT_TRUE(events().empty()) << "the queue is not watched until the app allows it";

  Nuvari::setAllowAutoIAPComplete(true);
  EXPECT_TRUE(Nuvari::allowAutoIAPComplete());
  settle();  // the unfinished purchase reaches the new observer
  store().purchase("gems", 4);
  settle();
  auto e = events();
  // The purchase made before tracking was allowed and the one of four pieces. The first counts
  // because it was still unfinished in the store's queue.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first, "__iapauto__");
  EXPECT_EQ(e[1].second.get("pq")->integerValue(), 4);

  Nuvari::setAllowAutoIAPComplete(false);
  store().purchase("gems");
  settle();
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(PurchasesTest, AllowingAfterTheStartAnswerKeepsTheServicesWord) {
  // A start answer judged while the app did not allow automatic tracking.
  for (bool blocked : {false, true}) {
    ZpStore::setServiceBlocksAutoTracking(blocked);
    // Puts tracking in the state a start answer leaves while the app has not allowed it. Allowing
    // it afterwards turns it on only if the service does not block it: true for the first pass,
    // false for the second.
    ZpStore::setAutoTrackingPurchases(false);
    Nuvari::setAllowAutoIAPComplete(true);
    EXPECT_EQ(ZpStore::autoTrackingPurchases(), !blocked) << "blocked " << blocked;
  }
}

TEST_F(PurchasesTest, APurchaseBeforeTheFirstSessionIsReportedInIt) {
  Nuvari::iapComplete(bought(), "early");
  settle();
  EXPECT_TRUE(queued().empty());

  Nuvari::startSession(kKey, kSecret);
  settle();
  const auto items = queued();
  // The session record comes first and the early purchase after it, so the event can carry the id
  // of the session that reports it.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<ZPSession>(items[0]));
  const auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, "early");
  EXPECT_EQ(queuedEvents()[0]->sessionId().value_or(""), Nuvari::sessionID());
}

TEST_F(PurchasesTest, NothingIsReportedWhileTrackingIsStopped) {
  Nuvari::startSession(kKey, kSecret);
  Nuvari::stopAllTracking();
  Nuvari::iapComplete(bought());
  // The JSON form does not wait for a product, so it shows that the stop also holds on this direct
  // path.
  Nuvari::customRevenue(R"({"transactionId":"5"})", "{}");
  settle();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ZpStore::pendingCount(), 0u) << "dropped, not kept for later";
}

TEST_F(PurchasesTest, APurchaseWaitingForItsProductIsReportedOnceAfterAKill) {
  // The clock is frozen and this launch never advances it, so the answer due in 60 seconds does
  // not come.
  store().setProductAnswerDelay(60);
  Nuvari::startSession(kKey, kSecret);
  Nuvari::setAllowAutoIAPComplete(true);
  store().purchase("gems");
  // Only a drain, not settle(), which would wait for the outstanding request and fail.
  NuvariInternal::drainQueues();
  EXPECT_TRUE(events().empty());

  // The settings are read at the next launch, so the new phone's store answers without delay.
  deviceSettings().productAnswerDelay = 0;
  relaunchAfter(5);
  Nuvari::startSession(kKey, kSecret);
  Nuvari::setAllowAutoIAPComplete(true);  // the store hands the unfinished purchase over again
  settle();
  const auto e = events();
  // The first launch reported nothing and the second reports the purchase once, although the first
  // had already begun to handle it.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, "__iapauto__");
}

}  // namespace
}  // namespace nuvari::testing
