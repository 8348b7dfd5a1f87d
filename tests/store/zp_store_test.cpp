// Purchase tracking over the simulated store: which purchases become
// reports (automatic and manual), with what, when the store's answers lag
// or leave a product out, and what survives a kill.
#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace nuvari::testing {
namespace {

using ReportResult = ZpStore::ReportResult;

// Each test starts after the fixture's launch(), with the ledger loaded, automatic tracking not
// yet allowed by the app, and a hook that accepts reports.
class ZpStoreTest : public StoreFixture {};

TEST_F(ZpStoreTest, AutomaticPurchaseIsReportedWithItsProduct) {
  addProducts();
  startAutomatic();
  const platform::StoreTransaction t = store().purchase("gems", 3);
  settle();

  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "__iapauto__");
  const Map& a = r[0].args;
  EXPECT_EQ(text(a, "pk"), "gems");
  EXPECT_EQ(text(a, "pn"), "Gems");
  EXPECT_EQ(text(a, "pcc"), "USD");
  EXPECT_EQ(a.find("pq")->integerValue(), 3);
  // The price is per unit: three items at 0.99 still report 0.99, not 2.97, with the quantity
  // beside it in "pq".
  EXPECT_DOUBLE_EQ(a.find("pp")->doubleValue(), 0.99);
  EXPECT_FALSE(a.find("ptc")->boolValue());
  EXPECT_FALSE(a.contains("original_price"));
  EXPECT_EQ(text(a, "pti"), t->transactionIdentifier);
  // The fixture freezes the clock at 1,700,000,000 seconds after the epoch, which is this moment
  // in UTC, so the text can be compared exactly.
  EXPECT_EQ(text(a, "ptd"), "2023-11-14 22:13:20 +0000");
  EXPECT_EQ(text(a, "ptr"), "c2ltdWxhdGVkIHJlY2VpcHQgb2YgMjAwMDAwMDAwMDAwMDAwMQ==");
  EXPECT_EQ(text(a, "ps"), "a");
  EXPECT_EQ(text(a, "pt"), "o");
  EXPECT_EQ(text(a, "pc"), "");
  EXPECT_TRUE(a.find("is_revenue_event")->boolValue());
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
}

TEST_F(ZpStoreTest, AutomaticReportsNeedTheAppAndTheService) {
  addProducts();
  // start() is called directly because startAutomatic() would also give the app's permission.
  // Observing the queue and being allowed to report are separate conditions.
  ZpStore::start();  // observing, but the app does not allow it
  EXPECT_EQ(store().observerCount(), 1);
  store().purchase("gems");
  settle();
  EXPECT_TRUE(reports().empty());

  allowAuto(true);
  ZpStore::setAutoTrackingPurchases(false);  // a start answer with "block_iapauto"
  store().purchase("gems");
  settle();
  EXPECT_TRUE(reports().empty());

  ZpStore::setAutoTrackingPurchases(true);  // a later answer without it
  store().purchase("gems");
  settle();
  // Three purchases were made but only the last is reported: those seen while either side said no
  // are not held back for later.
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ZpStoreTest, RestoredPurchasesOnlyWhenTheServiceAsks) {
  addProducts();
  startAutomatic();
  store().purchase("coins", 1, /*restored=*/true);
  settle();
  EXPECT_TRUE(reports().empty()) << "restored purchases are off until a start answer says \"restored_iap\"";

  ZpStore::setFiresRestoredTransactions(true);
  store().purchase("coins", 1, /*restored=*/true);
  settle();
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].args.find("ptc")->boolValue());
  // A restored purchase reports a price of 0 and carries the catalog price, 4.5, in
  // "original_price", a key that an ordinary purchase lacks.
  EXPECT_DOUBLE_EQ(r[0].args.find("pp")->doubleValue(), 0.0);
  EXPECT_DOUBLE_EQ(r[0].args.find("original_price")->doubleValue(), 4.5);
}

TEST_F(ZpStoreTest, OnlyCompletePurchasedTransactionsCount) {
  addProducts();
  startAutomatic();
  for (NuvariTransactionState s : {NuvariTransactionState::Purchasing, NuvariTransactionState::Failed,
                                   NuvariTransactionState::Restored, NuvariTransactionState::Deferred}) {
    // The transaction is copied so that its state can be changed before delivery.
    auto t = std::make_shared<NuvariStoreTransaction>(*store().makeTransaction("gems"));
    t->state = s;
    store().deliver(t);
  }
  auto noReceipt = std::make_shared<NuvariStoreTransaction>(*store().makeTransaction("gems"));
  noReceipt->transactionReceipt.reset();
  store().deliver(noReceipt);
  settle();
  EXPECT_TRUE(reports().empty());
  // An empty request list shows that these transactions are turned away before the product lookup,
  // not just before the report.
  EXPECT_TRUE(store().productRequests().empty()) << "nothing to ask for";
}

TEST_F(ZpStoreTest, AProductTheStoreDoesNotKnowDropsItsPurchase) {
  addProducts();
  startAutomatic();
  store().purchase("unknown.product");
  settle();
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(ZpStore::pendingCount(), 0u);

  // Dropped for good: a later answer does not bring it back.
  store().addProduct({"unknown.product", "Late", 1, "USD"});
  store().purchase("gems");
  settle();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(text(reports()[0].args, "pk"), "gems");
}

TEST_F(ZpStoreTest, AnAnswerDropsOnlyThePurchasesItWasAskedAbout) {
  // Two purchases whose product requests overlap: the first answer was not
  // asked about the second product and must leave that purchase waiting.
  addProducts();
  // The clock is frozen, so a delay of 5 holds back each answer until the test advances the clock.
  store().setProductAnswerDelay(5);
  startAutomatic();
  store().purchase("gems");
  // Draining after each purchase sends its product request before the next purchase arrives. This
  // gives two overlapping requests, the first naming only "gems".
  platform::current().dispatch->main().drain();
  store().purchase("coins");
  platform::current().dispatch->main().drain();
  ASSERT_EQ(store().productRequests().size(), 2u);
  EXPECT_EQ(store().productRequests()[0], (std::vector<std::string>{"gems"}));
  EXPECT_TRUE(reports().empty()) << "nothing before the answers";

  platform::current().clock->advance(5);
  settle();
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(text(r[0].args, "pk"), "gems");
  EXPECT_EQ(text(r[1].args, "pk"), "coins");
}

TEST_F(ZpStoreTest, ManualPurchaseCarriesTheAppsAttributesUnderThePurchaseKeys) {
  addProducts();
  // The transaction is made but not put through the queue, and start() is not called: the manual
  // path works without an observer.
  const platform::StoreTransaction t = store().makeTransaction("gems", 2);
  // "pk" and "pp" collide with keys the report fills in itself, while "level" does not, so the
  // test covers both overriding and passing through.
  const Map attributes{{"level", 7}, {"pk", "app.sku"}, {"pp", 100}};
  ZpStore::handleManualTransaction(*t, "bought", &attributes);
  settle();
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "bought");
  EXPECT_EQ(r[0].args.find("level")->integerValue(), 7);
  EXPECT_EQ(text(r[0].args, "pk"), "gems") << "the store's product identifier wins";
  EXPECT_DOUBLE_EQ(r[0].args.find("pp")->doubleValue(), 0.99);
  EXPECT_EQ(r[0].args.find("pq")->integerValue(), 2);
  EXPECT_TRUE(r[0].args.find("is_revenue_event")->boolValue());
}

TEST_F(ZpStoreTest, ManualPathNeverReportsRestoredOrUnfinishedTransactions) {
  addProducts();
  ZpStore::setFiresRestoredTransactions(true);  // has no say on the manual path
  ZpStore::handleManualTransaction(*store().makeTransaction("gems", 1, /*restored=*/true), "__iap__", nullptr);
  auto purchasing = std::make_shared<NuvariStoreTransaction>(*store().makeTransaction("gems"));
  purchasing->state = NuvariTransactionState::Purchasing;
  ZpStore::handleManualTransaction(*purchasing, "__iap__", nullptr);
  settle();
  EXPECT_TRUE(reports().empty());
  // Nothing is pending either, so both were refused outright and cannot turn up in a later
  // session.
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
}

TEST_F(ZpStoreTest, TheSameTransactionIsReportedOncePerName) {
  addProducts();
  startAutomatic();
  // This one transaction arrives four times: twice through the queue and twice by hand. The name
  // is part of what identifies a purchase, so two reports remain, one for each name.
  const platform::StoreTransaction t = store().purchase("gems");
  settle();
  store().deliver(t);  // the queue hands it over again
  ZpStore::handleManualTransaction(*t, "__iap__", nullptr);
  ZpStore::handleManualTransaction(*t, "__iap__", nullptr);
  settle();
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u) << "once automatically, once by hand";
  EXPECT_EQ(r[0].name, "__iapauto__");
  EXPECT_EQ(r[1].name, "__iap__");
}

TEST_F(ZpStoreTest, PurchasesWaitForASessionAndAreNotDroppedMeanwhile) {
  addProducts();
  startAutomatic();
  reportResult(ReportResult::NotYet);  // no session has started
  store().purchase("gems");
  settle();
  EXPECT_TRUE(reports().empty());
  // The product is known by now, so the purchase is waiting only for a session.
  EXPECT_EQ(ZpStore::pendingCount(), 1u);

  // The hook must accept reports before sessionStarted() triggers the retry, or the purchase would
  // be told to wait again.
  reportResult(ReportResult::Reported);
  ZpStore::sessionStarted();
  settle();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
}

TEST_F(ZpStoreTest, APurchaseDroppedByTheFacadeIsNotKept) {
  addProducts();
  startAutomatic();
  reportResult(ReportResult::Dropped);  // tracking stopped
  store().purchase("gems");
  settle();
  // Dropped and NotYet both leave the recorded reports empty, so the pending count is what tells
  // them apart: 0 here, 1 while waiting for a session.
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
}

TEST_F(ZpStoreTest, APurchaseWaitingForItsProductSurvivesAKillAndIsReportedOnce) {
  addProducts();
  store().setProductAnswerDelay(30);
  startAutomatic();
  const platform::StoreTransaction t = store().purchase("gems");
  // drain() is used instead of settle(), which waits for outstanding product requests. With the
  // clock frozen this one stays unanswered, and settle() would fail at its time limit.
  platform::current().dispatch->main().drain();
  ASSERT_EQ(ZpStore::pendingCount(), 1u);
  EXPECT_TRUE(reports().empty());

  // Killed before the answer. The relaunch finds the purchase in the ledger,
  // and the store hands the unfinished transaction over again.
  deviceSettings().productAnswerDelay = 0;
  launch();
  startAutomatic();
  settle();
  ASSERT_EQ(store().unfinishedTransactions().size(), 1u);
  const auto r = reports();
  // The purchase now comes from two sources, the ledger and the store's queue, and must still give
  // a single report.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text(r[0].args, "pti"), t->transactionIdentifier);

  // Reported, and the app was killed before it finished the transaction.
  launch();
  startAutomatic();
  settle();
  // The recorded reports belong to the fixture and outlive launch(), so this counts reports across
  // all three launches.
  EXPECT_EQ(reports().size(), 1u) << "a transaction handed over again is not reported twice";
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
}

TEST_F(ZpStoreTest, AManualPurchaseSurvivesAKillBeforeItsProductIsKnown) {
  addProducts();
  // This affects only the running store. The next launch() builds a new device, which answers
  // requests again.
  store().setProductRequestsAvailable(false);
  const Map attributes{{"where", "shop"}};
  ZpStore::handleManualTransaction(*store().makeTransaction("coins"), "shop_buy", &attributes);
  EXPECT_EQ(ZpStore::pendingCount(), 1u);

  // No start() follows, so loading the ledger is enough to resume a manual purchase, including its
  // name and attributes.
  launch();
  settle();
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "shop_buy");
  EXPECT_EQ(text(r[0].args, "where"), "shop");
  EXPECT_EQ(text(r[0].args, "pcc"), "EUR");
}

TEST_F(ZpStoreTest, WithoutAStoreEveryStepDoesNothing) {
  // The device settings are read when a device is built, so a second launch() is needed for this
  // to take effect.
  deviceSettings().hasStore = false;
  launch();
  ZpStore::start();
  EXPECT_FALSE(ZpStore::started());
  // Filled in by hand as a complete purchase, so that the absent store is the only reason for
  // nothing to happen.
  NuvariStoreTransaction t;
  t.state = NuvariTransactionState::Purchased;
  t.transactionIdentifier = "1";
  t.transactionDate = 1.7e9;
  t.transactionReceipt = "r";
  t.payment = NuvariStorePayment{"gems", 1};
  ZpStore::handleManualTransaction(t, "__iap__", nullptr);
  EXPECT_EQ(ZpStore::pendingCount(), 0u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(ZpStoreTest, StoreFrontPurchasesAreLetThrough) {
  startAutomatic();
  EXPECT_TRUE(store().storeFrontPayment("gems"));
  // stop() also removes the observer from the store's queue, as the count of 0 shows.
  ZpStore::stop();
  EXPECT_FALSE(ZpStore::started());
  EXPECT_EQ(store().observerCount(), 0);
}

}  // namespace
}  // namespace nuvari::testing
