// The remote configuration manager against the stand-in service: the stored
// copy at once, the fetch with its retries and retry counter, the update
// handlers, and answers that are no configuration.
#include <gtest/gtest.h>

#include <atomic>

#include "config/config_manager.h"
#include "nuvari/config.h"
#include "nuvari_service/client.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"
#include "support/simulated_sandbox.h"
#include "util/json.h"

namespace nuvari {
namespace {

using nlohmann::json;

// A local service process answers the config requests with what a test scripts, and the tests
// drive the process-wide NXConfigManager against it. The fixture clears the shared manager and the
// stored preferences around its tests, since both outlive a single test. Within a test, create()
// stands for a process start and settled() waits for the fetch to sync or fail; after that the
// manager's state and the requests recorded by the service are compared with the script. The
// storage and parsing tests at the end need no scripted answer.
constexpr const char* kKey = "config-key";
constexpr const char* kSecret = "config-secret";

class Recorder final : public NXConfigUpdateHandler {
 public:
  void didUpdateConfig(bool changed, const NXConfigModel& config) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The model is copied into the list, so an entry stays valid after the call returns.
    updates.emplace_back(changed, config);
  }
  void didGetError() override { errors.fetch_add(1); }
  size_t updateCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return updates.size();
  }
  // Guards updates: a test that reads the list directly must lock it too. The error count is
  // atomic and needs no lock.
  std::mutex mutex;
  std::vector<std::pair<bool, NXConfigModel>> updates;
  std::atomic<int> errors{0};
};

platform::LinuxSettings fastClock() {
  platform::LinuxSettings s;
  s.timeScale = 200;  // the 3-second retry pauses take 15 ms
  return s;
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  // The service gets the same key and secret that SetUp() puts into the app's configuration.
  // Members are built in declaration order, so the sandbox with its fast clock exists before the
  // service and is destroyed after it.
  ConfigManagerTest() : sandbox_(fastClock()), service_({{kKey, kSecret}}) {}
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown() still runs.
    ASSERT_TRUE(service_.running()) << service_.error();
    reset();
    ZpUtils::setNuvariConfig(NuvariConfig::create(kKey, kSecret));
    ASSERT_TRUE(setApiBaseUrls(service_.mainBase(), service_.alternateBase()));
  }
  void TearDown() override {
    NXConfigManager::resetSharedInstance();
    // Drained before the stores are cleared, so that background work left by this test cannot
    // write to them afterwards.
    platform::current().dispatch->background().drain();
    reset();
    resetApiBaseUrlsForTesting();
  }
  // Goes further than create(): the stored copy is cleared too, so the next manager starts from
  // the defaults.
  static void reset() {
    NXConfigManager::resetSharedInstance();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
  }
  // A new process's manager: forgets the old one (the stored copy stays).
  std::shared_ptr<NXConfigManager> create(std::function<void()> initHandler = nullptr) {
    NXConfigManager::resetSharedInstance();
    NXConfigManager::createInstance(std::move(initHandler));
    return NXConfigManager::sharedInstance();
  }
  // True for a failed fetch as well as for a synced one, so a test that needs success must also
  // check configSynced() or the model.
  static bool settled(const std::shared_ptr<NXConfigManager>& m) {
    return testing::eventually([&] { return m->configSynced() || m->configFetchError(); });
  }
  // The list grows across managers until service_.reset(), so indexes count all config requests
  // since then.
  json configRequests() { return service_.requests("config"); }

  testing::Sandbox sandbox_;
  service::ServiceProcess service_;
};

TEST_F(ConfigManagerTest, StoredCopyAtOnceThenTheServiceAnswer) {
  // The delay holds the answer back, so that the defaults are read below before it arrives.
  service_.script("config", {{"delay_ms", 300},
                             {"body", {{"status", "ok"}, {"admon_batching", {{"AggregateAdmonEvents", true}}}}}});
  bool initRan = false;
  std::shared_ptr<NXConfigManager> m = create([&] { initRan = true; });
  EXPECT_TRUE(initRan) << "the init handler runs before creation returns";
  EXPECT_EQ(m->getConfig(), NXConfigModel{}) << "defaults until the service answers";
  ASSERT_TRUE(settled(m));
  EXPECT_TRUE(m->configSynced());
  EXPECT_TRUE(m->configChanged());
  // The first value comes from "AggregateAdmonEvents", the second from "debug", which this answer
  // leaves out and which then reads as false.
  EXPECT_EQ(m->getConfig(), (NXConfigModel{true, false}));

  // The next process starts from the stored copy; the same answer is no change.
  service_.script("config", {{"body", {{"status", "ok"}, {"admon_batching", {{"AggregateAdmonEvents", true}}}}}});
  m = create();
  EXPECT_EQ(m->getConfig(), (NXConfigModel{true, false}));
  ASSERT_TRUE(settled(m));
  EXPECT_TRUE(m->configSynced());
  EXPECT_FALSE(m->configChanged());

  // An object without "admon_batching" is the default configuration.
  service_.script("config", {{"body", {{"status", "ok"}}}});
  m = create();
  ASSERT_TRUE(settled(m));
  EXPECT_TRUE(m->configChanged());
  EXPECT_EQ(m->getConfig(), NXConfigModel{});
  m = create();
  EXPECT_EQ(m->getConfig(), NXConfigModel{}) << "and is what is stored";
  // Waits out this last fetch, so that it is not still under way when TearDown() clears the
  // stores.
  EXPECT_TRUE(settled(m));
}

TEST_F(ConfigManagerTest, TheAttemptIsSignedAndCarriesTheAppAndItsConfiguration) {
  std::shared_ptr<NXConfigManager> m = create();
  ASSERT_TRUE(settled(m));
  json requests = configRequests();
  ASSERT_EQ(requests.size(), 1u);
  // r and q refer into the local requests, which must therefore outlive them; indexing the
  // temporary from configRequests() would leave them dangling.
  const json& r = requests[0];
  EXPECT_EQ(r["verdict"], "accepted") << r.dump();
  const json& q = r["query"];
  EXPECT_EQ(q["a"], kKey);
  EXPECT_EQ(q["p"], "iOS");
  EXPECT_EQ(q["rt"], "json");
  EXPECT_EQ(q["event_index"], "0");
  for (const char* key : {"i", "n", "v", "sdk"}) EXPECT_TRUE(q.contains(key)) << key;
  // The retry counter is left out while no attempt has failed.
  EXPECT_FALSE(q.contains("rc"));
  // The configuration travels as JSON text inside a form parameter, hence the second parse, and
  // its switches are the strings "true" and "false", not booleans.
  EXPECT_EQ(json::parse(r["body_params"]["original_config"].get<std::string>())["skAdNetworkEnabled"], "true");
  EXPECT_EQ(r["body_params"]["global_properties"], "{}");
}

TEST_F(ConfigManagerTest, FourFailedAttemptsSetTheErrorAndTheRetryCounterTravels) {
  // A good configuration first, so that we see it survive the failures.
  service_.script("config", {{"body", {{"status", "ok"}, {"admon_batching", {{"AggregateAdmonEvents", 1}}}}}});
  ASSERT_TRUE(settled(create()));
  // Drops the request of the successful fetch, so that the counts below start at zero.
  service_.reset();

  auto early = std::make_shared<Recorder>();
  // One entry per attempt, each failing in another way. The last is well-formed JSON, but an array
  // and not an object, so it counts as a failure too.
  service_.script(json::array({{{"endpoint", "config"}, {"http_status", 503}},
                               {{"endpoint", "config"}, {"action", "garbage"}},
                               {{"endpoint", "config"}, {"http_status", 500}, {"body", {{"status", "error"}}}},
                               {{"endpoint", "config"}, {"body", json::array({1, 2})}}}));
  NXConfigManager::resetSharedInstance();
  NXConfigManager::createInstance(nullptr);
  std::shared_ptr<NXConfigManager> m = NXConfigManager::sharedInstance();
  m->registerConfigUpdateHandler(early);
  ASSERT_TRUE(testing::eventually([&] { return m->configFetchError(); }, std::chrono::milliseconds(20000)))
      << configRequests().dump(1);
  EXPECT_EQ(configRequests().size(), 4u);
  // One call for the whole fetch, after the fourth failure, not one per attempt.
  EXPECT_EQ(early->errors.load(), 1);
  EXPECT_EQ(early->updateCount(), 0u);
  EXPECT_EQ(m->getConfig(), (NXConfigModel{true, false})) << "the last good configuration stays";
  // Retries within one fetch do not carry the counter; it goes out with the next fetch.
  for (const json& r : configRequests()) EXPECT_FALSE(r["query"].contains("rc"));

  auto late = std::make_shared<Recorder>();
  m->registerConfigUpdateHandler(late);
  EXPECT_EQ(late->errors.load(), 1) << "a handler registered afterwards hears the error at once";

  // The next fetch is the fifth attempt since the last success.
  m = create();
  ASSERT_TRUE(settled(m));
  json requests = configRequests();
  ASSERT_EQ(requests.size(), 5u);
  // Four failed attempts were counted, and the count outlived the manager that made them.
  EXPECT_EQ(requests[4]["query"]["rc"], "4");
  ASSERT_TRUE(settled(create()));
  EXPECT_FALSE(configRequests()[5]["query"].contains("rc")) << "a success resets the counter";
}

TEST_F(ConfigManagerTest, HandlersAreHeldWeaklyAndHearWhatIsKnown) {
  // The delay leaves time to register both handlers and drop one before the answer comes.
  service_.script("config", {{"delay_ms", 200}, {"body", {{"status", "ok"}, {"admon_batching", {{"debug", true}}}}}});
  std::shared_ptr<NXConfigManager> m = create();
  auto kept = std::make_shared<Recorder>();
  auto dropped = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> watch = dropped;
  m->registerConfigUpdateHandler(kept);
  m->registerConfigUpdateHandler(dropped);
  dropped.reset();
  EXPECT_TRUE(watch.expired()) << "the manager does not keep a handler alive";
  ASSERT_TRUE(settled(m));
  // settled() looks at the manager's flags, not at the handlers, so the call itself is awaited
  // separately.
  ASSERT_TRUE(testing::eventually([&] { return kept->updateCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(kept->mutex);
    EXPECT_TRUE(kept->updates[0].first);
    EXPECT_EQ(kept->updates[0].second, (NXConfigModel{false, true}));
  }
  auto late = std::make_shared<Recorder>();
  m->registerConfigUpdateHandler(late);
  EXPECT_EQ(late->updateCount(), 1u) << "synced: a new handler hears the configuration at once";
  m->unregisterConfigUpdateHandler(late);
  m->fetchConfigFromRepoNetwork();  // as the start answer's "config_changed" does
  ASSERT_TRUE(testing::eventually([&] { return kept->updateCount() == 2; }))
      << "a handler stays registered after it was called";
  // Still the one call made at registration: the second fetch did not reach the unregistered
  // handler.
  EXPECT_EQ(late->updateCount(), 1u);
}

TEST_F(ConfigManagerTest, AnUnusableStoredCopyGivesTheDefaults) {
  // Text, a map lacking a switch, a map with a switch of the wrong type, and a list. In the third,
  // "debug" alone would be usable, but one bad field discards the whole copy: the result is the
  // defaults, not {false, true}.
  const Value corrupt[] = {Value("not an archive"), Value(Map{{"debug", true}}),
                           Value(Map{{"AggregateAdmonEvents", "yes"}, {"debug", true}}), Value(List{Value(1)})};
  for (const Value& stored : corrupt) {
    NuvariUserDefaultsManager::setObject(stored, kPersistedConfigKey);
    // Starts empty, and an empty optional never equals a model, so the check also proves that the
    // callback ran before fetchConfig() returned.
    std::optional<NXConfigModel> model;
    NXConfigRepoStorage().fetchConfig([&](std::optional<NXConfigModel> m) { model = m; });
    EXPECT_EQ(model, NXConfigModel{});
  }
  NXConfigRepoStorage().saveConfig(NXConfigModel{true, true});
  std::optional<NXConfigModel> model;
  NXConfigRepoStorage().fetchConfig([&](std::optional<NXConfigModel> m) { model = m; });
  EXPECT_EQ(model, (NXConfigModel{true, true}));
}

TEST(ConfigModelTest, ParsingReadsOnlyTheAdRevenueSwitches) {
  // Numbers work as switches, so 0 gives false and 2 gives true. The text "true" does not turn a
  // switch on, and an "admon_batching" that is no object gives the defaults.
  const struct {
    json answer;
    NXConfigModel model;
  } rows[] = {
      {json::object(), {}},
      {{{"admon_batching", {{"AggregateAdmonEvents", true}}}}, {true, false}},
      {{{"admon_batching", {{"AggregateAdmonEvents", 0}, {"debug", 2}}}}, {false, true}},
      {{{"admon_batching", "on"}}, {}},
      {{{"admon_batching", {{"AggregateAdmonEvents", "true"}}}, {"other", 1}}, {}},
  };
  for (const auto& row : rows) {
    std::optional<Value> v = parseJsonDocument(row.answer.dump());
    EXPECT_EQ(NXConfigModel::parseConfigModel(v), row.model) << row.answer.dump();
  }
  // No document gives no model, unlike the empty object in the first row, which gives the default
  // one.
  EXPECT_EQ(NXConfigModel::parseConfigModel(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace nuvari
