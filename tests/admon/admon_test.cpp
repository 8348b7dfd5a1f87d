// Ad revenue: the app's record, the aggregate record and its table, and the
// aggregation with its sending runs, journal and kill safety, over a real
// SQLite file and the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "admon/admon_event.h"
#include "admon/batch_manager.h"
#include "config/config_manager.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "nuvari/ad_data.h"
#include "nuvari/config.h"
#include "nuvari_service/client.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "requests/record_environment.h"
#include "skan/skan_manager.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "support/simulated_sandbox.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using nlohmann::json;

constexpr const char* kKey = "admon-key";
constexpr const char* kSecret = "admon-secret";
constexpr const char* kAdRevenueName = "__ADMON_USER_LEVEL_REVENUE__";

// ---- the app's record ------------------------------------------------------

TEST(AdDataTest, KeepsFirstInsertionOrderAndChecksItsRequiredFields) {
  NuvariAdData data("mopub", "EUR", 0.5);
  const std::vector<std::string> order{"ad_platform", "ad_currency", "pcc", "ad_revenue", "r",
                                       "is_admon_revenue", "is_revenue_event", "ad_mediation_platform"};
  EXPECT_EQ(data.keyEnumerator(), order);
  EXPECT_EQ(data.reverseKeyEnumerator().front(), "ad_mediation_platform");
  EXPECT_EQ(data.count(), 8u);
  EXPECT_EQ(data.copy().size(), 8u);
  EXPECT_TRUE(data.hasRequiredParams());
  // Setting a key that is already there keeps its position, so the mediation platform stays at
  // index 7. Removing "pcc" and setting it again moves it to the back.
  data.setNetworkName("network");
  EXPECT_EQ(data.keyEnumerator()[7], "ad_mediation_platform");
  EXPECT_EQ(data.objectForKey("ad_mediation_platform")->stringOr(""), "network");
  data.removeObjectForKey("pcc");
  data.setObject(Value("EUR"), "pcc");
  EXPECT_EQ(data.keyEnumerator().back(), "pcc");
  data.setObject(std::nullopt, "ad_unit_id");
  data.setObject(Value("x"), "");
  EXPECT_EQ(data.count(), 8u) << "no value or no key changes nothing";

  const struct {
    const char* key;
    Value value;
    bool passes;
  } rows[] = {{"ad_revenue", Value(0), true},        {"ad_revenue", Value(""), false},
              {"ad_revenue", Value("   "), false},   {"ad_currency", Value("NULL"), false},
              {"ad_currency", Value(), false},       {"ad_platform", Value("p"), true}};
  // Each row overwrites one field of a fresh, complete record, so a failure points at that field
  // alone. Zero is a present amount and passes; blank text, "NULL" and the null marker do not.
  for (const auto& row : rows) {
    NuvariAdData d("p", "EUR", 1.0);
    d.setObject(row.value, row.key);
    EXPECT_EQ(d.hasRequiredParams(), row.passes) << row.key << " " << newZpJSON(row.value);
  }
  NuvariAdData noRevenue("p", "EUR", 1.0);
  noRevenue.removeObjectForKey("ad_revenue");
  EXPECT_FALSE(noRevenue.hasRequiredParams()) << "\"r\" alone is not enough";
}

// ---- fixture -------------------------------------------------------------------

class FixedRepo final : public NXConfigRepo {
 public:
  // Answers at once on the calling thread when it has a model. Without one it never calls the
  // completion, like a fetch that gets no answer.
  explicit FixedRepo(std::optional<NXConfigModel> model) : model_(model) {}
  void fetchConfig(Completion completion) override {
    if (completion && model_) completion(model_);
  }

 private:
  std::optional<NXConfigModel> model_;
};

platform::LinuxSettings appSettings() {
  platform::LinuxSettings s;
  s.bundleId = "com.example.admon";
  // A fixed start makes time predictable: the fold test compares an aggregate's first timestamp
  // with this number.
  s.clockStart = 1'700'000'000;
  return s;
}

// Gives each test a sandbox, a running service and freshly reset singletons. The members are built
// in declaration order, so the sandbox exists before the service starts and outlives it.
class AdmonTest : public ::testing::Test {
 protected:
  AdmonTest() : sandbox_({}, appSettings()), service_({{kKey, kSecret}}) {}

  void SetUp() override {
    ASSERT_TRUE(service_.running()) << service_.error();
    // Must come before the base URLs and the configuration are set, because reset() clears the
    // base URLs and the shared preferences state too.
    reset();
    ASSERT_TRUE(setApiBaseUrls(service_.mainBase(), service_.alternateBase()));
    config_ = NuvariConfig::create(kKey, kSecret);
    // Keeps conversion values out of the tests; the one about when revenue is aggregated switches
    // them on itself.
    config_->setSkAdNetworkEnabled(false);
    ZpUtils::setNuvariConfig(config_);
    db_ = &ZPDB::initWithKey(kKey, kSecret);
  }
  void TearDown() override {
    // The manager goes first, then the queues are drained, and only then are the singletons reset,
    // because work still queued may use them.
    NXBatchManager::resetBatchManager();
    platform::current().dispatch->concurrent().drain();
    platform::current().dispatch->background().drain();
    // The user-agent collection of the start runs on the main queue, and its
    // completion is queued there in turn; both read the configuration that
    // reset() lets go of.
    platform::current().dispatch->main().drain();
    platform::current().dispatch->main().drain();
    reset();
  }
  static void reset() {
    NXBatchManager::resetBatchManager();
    NXConfigManager::resetSharedInstance();
    ZPDB::resetForTesting();
    ZpID::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    SkanManager::resetForTesting();
    resetApiBaseUrlsForTesting();
    resetRecordEnvironmentForTesting();
  }

  // One ad revenue report as the facade makes it.
  std::shared_ptr<NXAdmonEvent> report(const std::string& platformName, const std::string& currency, double amount) {
    NuvariAdData data(platformName, currency, amount);
    // Atomic because the many-threads test calls this from eight threads at once. The number also
    // makes every ad unit id different, so reports differ in that detail but still share an
    // aggregate when platform and currency match.
    const int64_t sequence = ++sequence_;
    data.setAdUnitId("unit-" + std::to_string(sequence));
    const Map record{{"sessionId", "S-1"},
                     {"delta", 2.5},
                     {"name", kAdRevenueName},
                     {"arguments", newZpJSON(Value(data.dictionary()))},
                     {"sequence", sequence}};
    return std::make_shared<NXAdmonEvent>(kKey, kSecret, record);
  }
  // A new wrapper around the same database, so that what one manager wrote is there for the next.
  std::shared_ptr<NXBatchManagerPersistantStorage> storage() {
    return std::make_shared<NXBatchManagerPersistantStorage>(db_);
  }
  // A new process's manager on the same files.
  std::shared_ptr<NXBatchManager> relaunch() {
    // Without the reset, setupBatchManager would return the first manager and nothing would be
    // read back from the files. Only the memory state is dropped; the rows and the journal stay.
    NXBatchManager::resetBatchManager();
    return NXBatchManager::setupBatchManager(storage());
  }
  // Returns a copy, because map() points into a temporary that ends with this statement. The
  // arguments must be a JSON object, or there is no map to dereference.
  static Map argsOf(const NXAdmonEvent& e) { return *ZpUtils::jsonStringToDictionary(e.arguments()).map(); }
  // Accepted aggregate requests the service received.
  json aggregates() {
    json out = json::array();
    for (const json& r : service_.requests("event")) {
      // The verdict concerns the request as the service received it, so an aggregate answered with
      // a scripted error status is still listed here. The tests count sends with this, not
      // successful deliveries.
      if (r["verdict"] == "accepted" && r["query"]["n"] == kAdRevenueName) out.push_back(r);
    }
    return out;
  }
  static int64_t countOf(const json& request) { return request["decoded"]["e"]["admon_count"].get<int64_t>(); }

  testing::SimulatedSandbox sandbox_;
  service::ServiceProcess service_;
  std::shared_ptr<NuvariConfig> config_;
  ZPDB* db_ = nullptr;
  std::atomic<int64_t> sequence_{0};
};

// ---- the aggregate record ------------------------------------------------------

TEST_F(AdmonTest, AggregateRowsReadBackAndUpdateOnlyTheirArguments) {
  auto e = report("p", "EUR", 1.0);
  // The batching key is what the row is stored for; until it is set the write reports false.
  EXPECT_FALSE(e->writeToDatabase(*db_)) << "no key, no row";
  e->setBatchingKey(R"({"ad_platform":"p","send_id":0})");
  e->setDebug(true);
  e->setEventIndex(7);
  ASSERT_TRUE(e->writeToDatabase(*db_));
  // Taken before the arguments change, to show below that the stored payload is left alone by the
  // update.
  const std::string payload = ZpUtils::dictionaryToJsonString(&*e->payload());
  e->setArguments(R"({"admon_count":2})");
  // Changed in memory only: the update must not carry it to the row, which still reads back as
  // true.
  e->setDebug(false);
  ASSERT_TRUE(e->updateToDatabase(*db_));
  std::vector<std::shared_ptr<NXAdmonEvent>> rows = db_->admonEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->rowId(), e->rowId());
  EXPECT_EQ(rows[0]->batchingKey(), e->batchingKey());
  EXPECT_EQ(rows[0]->arguments(), R"({"admon_count":2})");
  EXPECT_TRUE(rows[0]->debug()) << "only the arguments are rewritten";
  EXPECT_EQ(rows[0]->eventIndex(), 7);
  EXPECT_EQ(ZpUtils::dictionaryToJsonString(&*rows[0]->payload()), payload);
  ASSERT_TRUE(e->deleteFromDatabase(*db_));
  EXPECT_TRUE(db_->admonEvents().empty());
}

TEST_F(AdmonTest, TheRequestMarksDebugAndAdRevenueIndexesAndGoesToTheAlternateBase) {
  sandbox_.device().setTrackingStatus(3);  // events would use the main base now
  auto e = report("p", "EUR", 1.0);
  e->setEventIndex(7);
  std::unique_ptr<NuvariHttpRequest> request = e->buildRequest();
  // Index 7 is sent as "a7"; the letter marks the ad revenue numbering.
  EXPECT_EQ(request->getKey("event_index"), "a7");
  // The debug key is left out altogether when the flag is off, not sent as "false".
  EXPECT_FALSE(request->containsKey("_de"));
  e->setDebug(true);
  EXPECT_EQ(e->buildRequest()->getKey("_de"), "true");
  EXPECT_EQ(NXAdmonEvent::endpointUrl(), alternateApiBaseUrl() + "event");
  EXPECT_NE(ZPEvent::endpointUrl(), NXAdmonEvent::endpointUrl());
}

// ---- folding and sending ------------------------------------------------------------

TEST_F(AdmonTest, ReportsFoldPerPlatformAndCurrencyInSinglePrecision) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  m->addToBatch(report("p", "EUR", 0.1));
  m->addToBatch(report("p", "EUR", 0.2));
  m->addToBatch(report("p", "USD", 1.0));
  m->addToBatch(report("q", "EUR", 1.0));
  // Four reports make three aggregates: p/EUR twice, p/USD and q/EUR. Both platform and currency
  // must match for two reports to fold.
  EXPECT_EQ(m->aggregateCount(), 3u);
  std::vector<std::shared_ptr<NXAdmonEvent>> rows = db_->admonEvents();
  ASSERT_EQ(rows.size(), 3u);
  const Map eur = argsOf(*rows[0]);
  EXPECT_EQ(eur.find("admon_count")->integerValue(), 2);
  // The sum is made in single precision, so the stored double is narrowed to float before it is
  // compared with 0.1f + 0.2f.
  EXPECT_EQ(static_cast<float>(eur.find("r")->doubleValue()), 0.1f + 0.2f);
  EXPECT_EQ(static_cast<float>(eur.find("ad_revenue")->doubleValue()), 0.1f + 0.2f);
  EXPECT_EQ(eur.find("ad_platform")->stringOr(""), "p");
  EXPECT_EQ(eur.find("pcc")->stringOr(""), "EUR");
  EXPECT_TRUE(eur.find("is_admon_revenue")->boolValue());
  EXPECT_FALSE(eur.contains("ad_unit_id")) << "per-impression details are not kept";
  // The timestamp is in milliseconds, so it is divided down to the seconds of the fixed clock.
  EXPECT_EQ(eur.find("first_update_timestamp")->integerValue() / 1000, 1'700'000'000);
  EXPECT_EQ(rows[0]->eventIndex(), 0) << "the first aggregate takes ad revenue index 0";
  EXPECT_EQ(rows[1]->eventIndex(), 1);
  EXPECT_EQ(NXBatchManager::setupBatchManager(storage()), m) << "a second setup returns the first manager";
}

TEST_F(AdmonTest, ARunSendsEveryAggregateOnceAndForgetsWhatTheServiceTook) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  m->runSendingRun();
  // The send id starts at 0 and moves by one with every run, empty or not: this run makes it 1,
  // the next, with two aggregates, 2, and the last, empty again, 3.
  EXPECT_EQ(m->sendId(), 1) << "a run with nothing to send still moves the send id";
  EXPECT_TRUE(aggregates().empty());

  m->addToBatch(report("p", "EUR", 1.5));
  m->addToBatch(report("p", "EUR", 2.25));
  m->addToBatch(report("p", "USD", 1.0));
  m->runSendingRun();
  json sent = aggregates();
  ASSERT_EQ(sent.size(), 2u);
  for (const json& r : sent) {
    EXPECT_EQ(r["prefix"], "alt");
    EXPECT_EQ(r["query"]["event_index"].get<std::string>().front(), 'a');
  }
  // The two requests may arrive in either order, so the EUR one is found by its content. Its
  // amounts, 1.5 + 2.25 = 3.75, are exact in single precision.
  const json& eur = sent[0]["decoded"]["e"]["pcc"] == "EUR" ? sent[0] : sent[1];
  EXPECT_EQ(countOf(eur), 2);
  EXPECT_DOUBLE_EQ(eur["decoded"]["e"]["r"].get<double>(), 3.75);
  EXPECT_EQ(m->aggregateCount(), 0u);
  EXPECT_TRUE(db_->admonEvents().empty());
  m->runSendingRun();
  EXPECT_EQ(aggregates().size(), 2u) << "nothing is sent twice";
  EXPECT_EQ(m->sendId(), 3);
}

TEST_F(AdmonTest, ARefusedAggregateGoesAgainInTheNextRunWithWhatWasAddedMeanwhile) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  m->addToBatch(report("p", "EUR", 1.0));
  // The scripted answer serves one request: the first run is refused, and the second run reaches
  // the normal answer.
  service_.script("event", {{"body", {{"status", "error"}}}});
  m->runSendingRun();
  ASSERT_EQ(service_.requests("event").size(), 1u);
  // A refusal keeps the aggregate both in memory and in its row, so that it survives a kill before
  // the next run.
  EXPECT_EQ(m->aggregateCount(), 1u);
  EXPECT_EQ(db_->admonEvents().size(), 1u);
  m->addToBatch(report("p", "EUR", 1.0));  // a new send id: a new aggregate
  EXPECT_EQ(m->aggregateCount(), 2u);
  m->runSendingRun();
  json sent = aggregates();
  ASSERT_EQ(sent.size(), 3u) << "the refused aggregate, again, and the new one";
  // The two sends of the second run may arrive in either order.
  EXPECT_TRUE(sent[1]["decoded"]["e"] == sent[0]["decoded"]["e"] || sent[2]["decoded"]["e"] == sent[0]["decoded"]["e"])
      << "the refused aggregate goes again as it was";
  // The counts are 1 and 1. A new report folded into the refused aggregate would have changed its
  // contents between the two sends.
  EXPECT_EQ(countOf(sent[1]) + countOf(sent[2]), 2);
  EXPECT_EQ(m->aggregateCount(), 0u);
}

TEST_F(AdmonTest, AReportDuringARunWaitsForTheNextRun) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  m->addToBatch(report("p", "EUR", 1.0));
  // Holds the answer back for 400 ms, so that the second report is added while the first request
  // is still under way.
  service_.script("event", {{"delay_ms", 400}});
  m->processEvents();
  // A changed send id shows that the run has taken its aggregates. Adding the second report
  // earlier could fold it into the first one, since both have the same platform and currency.
  ASSERT_TRUE(testing::eventually([&] { return m->sendId() == 1; }));
  m->addToBatch(report("p", "EUR", 5.0));
  // One aggregate left and one accepted request means that the first is finished and the second
  // still waits.
  ASSERT_TRUE(testing::eventually([&] { return m->aggregateCount() == 1 && aggregates().size() == 1; }));
  // Lets the run finish its work on the queue before the rows are read.
  platform::current().dispatch->concurrent().drain();
  EXPECT_EQ(countOf(aggregates()[0]), 1);
  std::vector<std::shared_ptr<NXAdmonEvent>> rows = db_->admonEvents();
  ASSERT_EQ(rows.size(), 1u);
  // The second report was filed under the send id current when it was added, which is why it has a
  // row of its own.
  EXPECT_EQ(rows[0]->batchingKey()->find(R"("send_id":1)") != std::string::npos, true) << *rows[0]->batchingKey();
}

TEST_F(AdmonTest, ALaunchSendsWhatEarlierRunsLeftAndFoldsTheJournalOnce) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  m->admit(report("p", "EUR", 1.0));  // journaled, then folded on the queue
  // Folding happens on a queue after admit() returns, so the test waits until no report is pending
  // before it imitates the kill.
  ASSERT_TRUE(testing::eventually([&] { return m->pendingReports() == 0; }));
  // A kill now leaves the folded report's journal entry behind, and a
  // second report that was journaled but never folded.
  storage()->journalReport(*report("p", "EUR", 2.0));
  m = relaunch();
  ASSERT_EQ(m->aggregateCount(), 1u);
  const Map args = argsOf(*db_->admonEvents()[0]);
  // The first report is both in the aggregate's row and in the journal, the second only in the
  // journal. Counting once gives 2 reports and 1.0 + 2.0 = 3.0; replaying the first again would
  // give 3 and 4.0.
  EXPECT_EQ(args.find("admon_count")->integerValue(), 2) << "each report counted once";
  EXPECT_EQ(args.find("r")->doubleValue(), 3.0);
  // A second launch meets the aggregate with both reports already folded in, so the count must
  // stay at 2.
  m = relaunch();
  EXPECT_EQ(argsOf(*db_->admonEvents()[0]).find("admon_count")->integerValue(), 2) << "replaying again adds nothing";
  m->runSendingRun();
  ASSERT_EQ(aggregates().size(), 1u);
  EXPECT_EQ(countOf(aggregates()[0]), 2);
  EXPECT_TRUE(db_->admonEvents().empty());
}

TEST_F(AdmonTest, WhenAdRevenueIsAggregated) {
  EXPECT_FALSE(NXBatchManager::canBatchAdmonEvents()) << "no manager";
  NXBatchManager::setupBatchManager(storage());
  EXPECT_FALSE(NXBatchManager::canBatchAdmonEvents()) << "no remote configuration";
  // The second repository supplies the model that decides here: with its first flag false
  // aggregation is off. The first repository has no model and never answers.
  NXConfigManager::createInstance(std::make_unique<FixedRepo>(std::nullopt),
                                  std::make_unique<FixedRepo>(NXConfigModel{false, false}), nullptr);
  EXPECT_FALSE(NXBatchManager::canBatchAdmonEvents()) << "switched off";
  // The instance is shared, so it is dropped before one with the flag switched on is created.
  NXConfigManager::resetSharedInstance();
  NXConfigManager::createInstance(std::make_unique<FixedRepo>(std::nullopt),
                                  std::make_unique<FixedRepo>(NXConfigModel{true, false}), nullptr);
  EXPECT_TRUE(NXBatchManager::canBatchAdmonEvents()) << "conversion values off";

  // From here on conversion values are on, and the answer depends on the window or on the last
  // call as well as on the remote switch.
  config_->setSkAdNetworkEnabled(true);
  sandbox_.device().setSystemVersion("16.1");
  // Starts window p0 at the current time of the sandbox clock. Moving the clock by
  // kSkanWindow1Start is then enough to reach p1, without any real waiting.
  SkanManager::updateSkanValuesWith(Value(1), Value(1), false);  // version 4, window p0
  EXPECT_FALSE(NXBatchManager::canBatchAdmonEvents()) << "window p0";
  platform::current().clock->advance(kSkanWindow1Start);
  EXPECT_TRUE(NXBatchManager::canBatchAdmonEvents()) << "window p1";

  // Switches to the version 3 rule by writing the stored version and the time of the last call
  // directly, so no real call is needed. Aggregation is held back until kSkanVersion3Period has
  // passed.
  NuvariUserDefaultsManager::setObject(Value("3"), "skan_version");
  NuvariUserDefaultsManager::setInteger(ZpUtils::getCurrentUnixTimestamp(),
                                        "skan_last_call_to_skadnetwork_timestamp");
  EXPECT_FALSE(NXBatchManager::canBatchAdmonEvents()) << "version 3, a call just now";
  platform::current().clock->advance(kSkanVersion3Period);
  EXPECT_TRUE(NXBatchManager::canBatchAdmonEvents()) << "version 3, a day later";
}

TEST_F(AdmonTest, ManyThreadsReportWhileRunsSendNothingLostNothingTwice) {
  std::shared_ptr<NXBatchManager> m = NXBatchManager::setupBatchManager(storage());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number picks the platform and the report number the currency, so threads
        // compete for the same four aggregates. The amount 0.5 is exact in binary, so the sums
        // carry no rounding error.
        m->admit(report(t % 2 ? "p" : "q", i % 2 ? "EUR" : "USD", 0.5));
        // Each thread asks for a run at reports 0, 10, 20 and 30, so 32 requests for a run are
        // mixed in with the reports.
        if (i % 10 == 0) m->processEvents();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // First the reports must all be folded, then runs already started must end. Only after that does
  // the last run pick up what remains, so that nothing is still on its way when the totals are
  // taken.
  ASSERT_TRUE(testing::eventually([&] { return m->pendingReports() == 0; }, std::chrono::milliseconds(20000)));
  platform::current().dispatch->concurrent().drain();
  m->runSendingRun();
  EXPECT_EQ(m->aggregateCount(), 0u);
  int64_t counted = 0;
  double summed = 0;
  // How reports spread over the runs varies from one execution to the next, so only the totals are
  // checked: 8 * 40 = 320 reports and 320 * 0.5 = 160.0. A lost report lowers them, a repeated one
  // raises them.
  for (const json& r : aggregates()) {
    counted += countOf(r);
    summed += r["decoded"]["e"]["r"].get<double>();
  }
  EXPECT_EQ(counted, kThreads * kPerThread);
  EXPECT_DOUBLE_EQ(summed, kThreads * kPerThread * 0.5);
}

}  // namespace
}  // namespace nuvari
