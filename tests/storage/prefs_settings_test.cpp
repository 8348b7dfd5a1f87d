// The settings layer over the preference store: namespacing, migration from
// legacy keys, store selection by the configuration, and the persisted
// settings (counters, install id, global properties, switches).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "nuvari/config.h"
#include "platform/linux/sqlite_kv_store.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace {

// "<prefix><n>", built by appending (GCC 12 misreports "text" + string at -O3).
std::string numbered(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}


using nuvari::Map;
using nuvari::NuvariConfig;
using nuvari::NuvariGlobalProperty;
using nuvari::Value;
using Prefs = nuvari::NuvariUserDefaultsManager;
namespace ZpUtils = nuvari::ZpUtils;

// The frozen clock starts here, in seconds, so a test can compare stored times exactly.
constexpr double kStart = 1700000000.0;

// Each test gets its own temporary root holding a file-backed preference store. Prefs and ZpUtils
// keep state for the whole process, not for one sandbox, so the fixture resets both before and
// after each test. Without that, a store or configuration picked in one test would still be in
// force in the next.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    const std::string root = nuvari::testing::makeTempDir("nuvari-settings");
    nuvari::platform::LinuxSettings settings;
    settings.dataRoot = root;
    settings.timeScale = 0;  // frozen: moves only through advance()
    settings.clockStart = kStart;
    auto p = nuvari::platform::makeLinuxPlatform(settings);
    // The store provider has to be replaced before the platform is moved into the sandbox, because
    // p is empty afterwards. The standard store and the named suites get separate directories
    // under the root, so a value written to one cannot turn up in the other.
    p->preferences = nuvari::platform::makeFileKeyValueStoreProvider(root + "/prefs", root + "/groups");
    sandbox_ = std::make_unique<nuvari::testing::Sandbox>(std::move(p), root);
    resetState();
  }
  // A destructor's body runs before its members are destroyed, so the reset happens while sandbox_
  // and its platform still exist.
  ~SettingsTest() override { resetState(); }

  // Also called in the middle of a test, to have the store chosen afresh. It leaves the sandbox in
  // place.
  static void resetState() {
    Prefs::resetForTesting();
    ZpUtils::resetPrefsForTesting();
  }
  // Goes to the store directly, past Prefs, so a test sees the keys as they are really stored and
  // can plant legacy values under plain names.
  nuvari::platform::KeyValueStore& standard() { return sandbox_->platform().preferences->standard(); }
  nuvari::platform::KeyValueStore& suite(const std::string& n) { return sandbox_->platform().preferences->suite(n); }

  std::unique_ptr<nuvari::testing::Sandbox> sandbox_;
};

TEST_F(SettingsTest, KeysAreNamespaced) {
  EXPECT_EQ(Prefs::getNamespacedKey("first_session_time"), "nuvari__first_session_time");
  Prefs::setInteger(5, "first_session_time");
  EXPECT_EQ(standard().object("nuvari__first_session_time"), Value(5));
  EXPECT_FALSE(standard().object("first_session_time"));
  // Setting nothing removes the key, and a null Value further down likewise leaves no key behind.
  Prefs::setObject(std::nullopt, "first_session_time");
  EXPECT_FALSE(standard().object("nuvari__first_session_time"));
  Prefs::setObject(Value(nullptr), "x");
  EXPECT_FALSE(Prefs::containsKey("x"));
}

TEST_F(SettingsTest, LegacyValuesAreCopiedOnReadAndNeverWritten) {
  // The legacy value is a string, while the reads below ask for an integer.
  standard().set("eventIndex", Value("12"));  // written by an older version
  EXPECT_EQ(Prefs::getInteger("eventIndex"), 12);
  // Copied with the typed read, so an integer now.
  EXPECT_EQ(standard().object("nuvari__eventIndex"), Value(12));
  // Each call returns the stored value and then stores the next one: 12, then 13, leaving 14 under
  // the namespaced key. The legacy key must still hold "12" after that.
  EXPECT_EQ(ZpUtils::getEventIndex(), 12);
  EXPECT_EQ(ZpUtils::getEventIndex(), 13);
  EXPECT_EQ(standard().object("eventIndex"), Value("12"));  // untouched

  // Removing the namespaced key lets the legacy value come back.
  Prefs::removeObjectForKey("eventIndex");
  EXPECT_EQ(standard().object("eventIndex"), Value("12"));
  // The 14 reached by counting went away with the namespaced key, so this read copies the legacy
  // 12 again. Removing a key that has a legacy twin therefore restores the old value instead of
  // clearing it.
  EXPECT_EQ(Prefs::getInteger("eventIndex"), 12);

  // containsKey migrates too.
  standard().set("pidfv", Value("VENDOR"));
  EXPECT_TRUE(Prefs::containsKey("pidfv"));
  EXPECT_EQ(standard().object("nuvari__pidfv"), Value("VENDOR"));

  // Each typed read converts the legacy value its own way.
  standard().set("b", Value("yes"));
  standard().set("d", Value("2.5x"));
  EXPECT_TRUE(Prefs::getBool("b"));
  EXPECT_EQ(standard().object("nuvari__b"), Value(true));
  // The conversion takes the leading number and ignores the trailing "x".
  EXPECT_EQ(Prefs::getDouble("d"), 2.5);
  EXPECT_EQ(standard().object("nuvari__d"), Value(2.5));
  // A namespaced value wins over a legacy one.
  standard().set("custom_user_id", Value("old"));
  ZpUtils::setCustomUserId("new");
  EXPECT_EQ(ZpUtils::getCustomUserId(), "new");
}

TEST_F(SettingsTest, StoreFollowsTheFirstConfigurationFound) {
  struct Case {
    const char* name;
    bool supportAppExtension;
    std::optional<std::string> group;
    bool usesSuite;
  } cases[] = {
      {"both set", true, "group.a", true},
      {"no group name", true, std::nullopt, false},
      {"extension support off", false, "group.a", false},
  };
  // The suite is used only when extension support is on and a group name is set; either one alone
  // leaves the standard store in use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first configuration found is kept, so without this reset the second and third cases
    // would still follow the first case's configuration.
    resetState();
    // An access made before any configuration exists must not settle the choice: in the first case
    // the marker written later still lands in the suite.
    Prefs::setInteger(1, "before");  // no configuration yet: standard store
    auto config = NuvariConfig::create("key", "secret");
    config->setSupportAppExtension(c.supportAppExtension);
    config->setAppGroupName(c.group);
    ZpUtils::setNuvariConfig(config);
    Prefs::setObject(Value(c.name), "marker");
    auto& expected = c.usesSuite ? suite("group.a") : standard();
    EXPECT_EQ(expected.object("nuvari__marker"), Value(c.name));
    // Compares addresses, so this also relies on the provider returning the same object each time
    // a suite is asked for by name.
    EXPECT_EQ(&Prefs::getUserDefaults(), &expected);
    // The cases share one sandbox, so the marker is taken out before the next case looks for its
    // own.
    Prefs::removeObjectForKey("marker");
  }
  // A configuration handed over later does not move the store, but the
  // remembered one's switches are read at every access.
  resetState();
  auto first = NuvariConfig::create("k", "s");
  ZpUtils::setNuvariConfig(first);
  // This access is what makes the first configuration the remembered one; setting it alone is not
  // the point under test. The second configuration, handed over after it, then has no effect.
  EXPECT_EQ(&Prefs::getUserDefaults(), &standard());
  auto second = NuvariConfig::create("k", "s");
  second->setSupportAppExtension(true);
  second->setAppGroupName("group.b");
  ZpUtils::setNuvariConfig(second);
  EXPECT_EQ(&Prefs::getUserDefaults(), &standard());
  // The test still holds the same object that was remembered, so changing its switches moves the
  // store at the next access.
  first->setSupportAppExtension(true);
  first->setAppGroupName("group.c");
  EXPECT_EQ(&Prefs::getUserDefaults(), &suite("group.c"));
}

TEST_F(SettingsTest, CountersHandOutEachValueOnceAcrossThreads) {
  EXPECT_EQ(ZpUtils::getEventIndex(), 0);
  EXPECT_EQ(ZpUtils::getEventIndex(), 1);
  // What is stored is the next index to hand out, not the last one used.
  EXPECT_EQ(Prefs::getInteger("eventIndex"), 2);

  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::vector<int64_t>> events(kThreads), retries(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each round also bumps a retry key that no other round uses, up to "2399.000000" (7 * 300 +
      // 299), so new keys are being added while the two shared counters are contended. Each thread
      // appends only to its own vectors, which therefore need no lock.
      for (int i = 0; i < kEach; ++i) {
        events[t].push_back(ZpUtils::getEventIndex());
        retries[t].push_back(ZpUtils::getAndIncrementRetryCountForKey("resolve"));
        (void)ZpUtils::getAndIncrementRetryCountForKey(std::to_string(t * kEach + i) + ".000000");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto* got : {&events, &retries}) {
    std::set<int64_t> all;
    for (auto& v : *got) all.insert(v.begin(), v.end());
    // 8 * 300 = 2400 values were handed out. If two threads had read the same count before either
    // stored the next, the set would hold fewer.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  }
  // Two calls before the threads plus 2400 in them give 2402. Together with the distinct values
  // above, this shows that no index was skipped.
  EXPECT_EQ(Prefs::getInteger("eventIndex"), 2 + kThreads * kEach);
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), kThreads * kEach);
  EXPECT_EQ(ZpUtils::getAdmonEventIndex(), 0);  // a counter of its own
}

TEST_F(SettingsTest, RetryCountersCountUntilReset) {
  EXPECT_EQ(ZpUtils::generateKeyForRetryCountWithKey("resolve"), "pref_retry_count-resolve");
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), 0);
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), 1);
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), 2);
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("config"), 0);
  ZpUtils::resetRetryCountForKey("resolve");
  // A reset removes the key instead of storing 0; a missing counter reads as 0.
  EXPECT_FALSE(standard().object("nuvari__pref_retry_count-resolve"));
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), 0);
  // The saved number is the one the next call returns, before it is incremented.
  ZpUtils::saveRetryCount(7, "resolve");
  EXPECT_EQ(ZpUtils::getAndIncrementRetryCountForKey("resolve"), 7);
}

TEST_F(SettingsTest, InstallIdAndFirstInstall) {
  const std::string id = ZpUtils::getNuvariInstallId();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    // The id has the usual UUID layout of 8-4-4-4-12 characters, with dashes at these four
    // positions and upper-case hex digits elsewhere.
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
    else EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')) << id;
  }
  // The id is made once and stored; later calls must return the same one.
  EXPECT_EQ(ZpUtils::getNuvariInstallId(), id);
  EXPECT_EQ(Prefs::getObject("nuvariInstallId"), Value(id));

  EXPECT_TRUE(ZpUtils::isFirstInstall());
  Prefs::setBool(false, "isFirstTimeInstall");  // its value is never looked at
  EXPECT_FALSE(ZpUtils::isFirstInstall());
  Prefs::removeObjectForKey("isFirstTimeInstall");
  EXPECT_TRUE(ZpUtils::isFirstInstall());
  // Clearing writes the key instead of removing it, because the key's mere presence marks the
  // install as no longer the first.
  ZpUtils::clearFirstInstall();
  EXPECT_FALSE(ZpUtils::isFirstInstall());
  EXPECT_EQ(Prefs::getObject("isFirstTimeInstall"), Value(true));
}

TEST_F(SettingsTest, SimpleSettings) {
  EXPECT_EQ(ZpUtils::getLastSessionPauseTime(), 0.0);
  ZpUtils::setLastSessionPauseTime();
  // 1700000000 - 978307200 = 721692800. Exact equality holds because the clock is frozen at
  // kStart.
  EXPECT_EQ(ZpUtils::getLastSessionPauseTime(), kStart - 978307200.0);  // the absolute clock

  EXPECT_EQ(ZpUtils::getLastSequenceNumber(), 0u);
  ZpUtils::setLastSequenceNumber(41);
  EXPECT_EQ(ZpUtils::getLastSequenceNumber(), 41u);

  EXPECT_FALSE(ZpUtils::getDeviceToken());
  ZpUtils::setDeviceToken("ab01");
  EXPECT_EQ(ZpUtils::getDeviceToken(), "ab01");
  ZpUtils::setDeviceToken("");
  // An empty token is kept as a value and stays distinct from no token at all.
  EXPECT_EQ(ZpUtils::getDeviceToken(), "");

  EXPECT_FALSE(ZpUtils::getCustomUserId());
  ZpUtils::setCustomUserId("user-1");
  EXPECT_EQ(ZpUtils::getCustomUserId(), "user-1");

  EXPECT_FALSE(ZpUtils::getStopAllTracking());
  ZpUtils::setStopAllTracking(true);
  EXPECT_TRUE(ZpUtils::getStopAllTracking());

  // Three states: never set, false and true. A stored false must not read back as unset.
  EXPECT_EQ(ZpUtils::getLimitDataSharing(), std::nullopt);
  ZpUtils::limitDataSharing(false);
  EXPECT_EQ(ZpUtils::getLimitDataSharing(), std::optional<bool>(false));
  ZpUtils::limitDataSharing(true);
  EXPECT_EQ(ZpUtils::getLimitDataSharing(), std::optional<bool>(true));

  EXPECT_FALSE(ZpUtils::getWrapperName());
  ZpUtils::setWrapperName("unity", "2.1");
  EXPECT_EQ(ZpUtils::getWrapperName(), "unity");
  EXPECT_EQ(ZpUtils::getWrapperVersion(), "2.1");
  ZpUtils::setWrapperName(std::nullopt, std::nullopt);
  EXPECT_FALSE(ZpUtils::getWrapperVersion());

  EXPECT_EQ(ZpUtils::getNuvariConfig(), nullptr);
  auto config = NuvariConfig::create("k", "s");
  ZpUtils::setNuvariConfig(config);
  EXPECT_EQ(ZpUtils::getNuvariConfig(), config);
}

// Exactly as many properties as the limit allows, so one more new key is already too many.
Map fiveProperties() {
  Map m;
  for (int i = 1; i <= 5; ++i) m.set(numbered("k", i), Value(numbered("v", i)));
  return m;
}

TEST_F(SettingsTest, GlobalPropertyRules) {
  EXPECT_EQ(ZpUtils::getGlobalProperties(), Map{});
  EXPECT_FALSE(ZpUtils::putGlobalProperty(nullptr));

  const Map five = fiveProperties();
  ZpUtils::saveGlobalProperties(&five);
  EXPECT_EQ(ZpUtils::getGlobalProperties(), five);

  // A sixth new key is refused; an existing key is accepted either way.
  const NuvariGlobalProperty sixth("k6", "v6", true);
  // The last argument lets a property replace an existing value. It does not lift the limit, so k6
  // is refused although it is true here.
  EXPECT_FALSE(ZpUtils::putGlobalProperty(&sixth));
  const NuvariGlobalProperty keep("k2", "changed", false);
  // True means the put was accepted, not that anything changed: k2 keeps "v2" because this
  // property may not override.
  EXPECT_TRUE(ZpUtils::putGlobalProperty(&keep));
  EXPECT_EQ(ZpUtils::getGlobalProperties(), five);
  const NuvariGlobalProperty change("k2", "changed", true);
  EXPECT_TRUE(ZpUtils::putGlobalProperty(&change));
  EXPECT_EQ(*ZpUtils::getGlobalProperties().find("k2"), Value("changed"));

  // A map of more than five is dropped; an empty one clears.
  Map six = five;
  six.set("k6", Value("v6"));
  ZpUtils::saveGlobalProperties(&six);
  EXPECT_EQ(ZpUtils::getGlobalProperties().size(), 5u);
  // A null pointer is ignored, unlike the empty map below, which clears.
  ZpUtils::saveGlobalProperties(nullptr);
  EXPECT_EQ(ZpUtils::getGlobalProperties().size(), 5u);

  // Removal ignores empty, "null" and unknown keys.
  for (const char* k : {"", "  ", "NULL", "unknown"}) ZpUtils::removeGlobalProperty(k);
  EXPECT_EQ(ZpUtils::getGlobalProperties().size(), 5u);
  ZpUtils::removeGlobalProperty("k1");
  EXPECT_FALSE(ZpUtils::getGlobalProperties().contains("k1"));

  const Map empty;
  ZpUtils::saveGlobalProperties(&empty);
  // Clearing stores an empty map and keeps the key. With room again, the k6 refused earlier is now
  // accepted.
  EXPECT_EQ(Prefs::getObject("global_properties"), Value(Map{}));
  EXPECT_TRUE(ZpUtils::putGlobalProperty(&sixth));
  EXPECT_EQ(ZpUtils::getGlobalProperties(), (Map{{"k6", Value("v6")}}));
}

TEST_F(SettingsTest, ConfigPropertiesMergeAllOrNothing) {
  ZpUtils::putConfigGlobalProperties({});  // nothing to do, nothing stored
  EXPECT_FALSE(Prefs::containsKey("global_properties"));

  Map four = fiveProperties();
  // Four stored properties leave room for exactly one new key in the merge.
  four.erase("k5");
  ZpUtils::saveGlobalProperties(&four);
  // Overrides k1, keeps k2 (no override), adds k5: five in all.
  ZpUtils::putConfigGlobalProperties({NuvariGlobalProperty("k1", "new1", true),
                                      NuvariGlobalProperty("k2", "new2", false),
                                      NuvariGlobalProperty("k5", "v5", false)});
  Map expected = fiveProperties();
  expected.set("k1", Value("new1"));
  EXPECT_EQ(ZpUtils::getGlobalProperties(), expected);

  // A merge giving six stores nothing at all, not even the override.
  ZpUtils::putConfigGlobalProperties({NuvariGlobalProperty("k1", "newer", true), NuvariGlobalProperty("k6", "v6", true)});
  // Five stored plus k6 would make six. k1 still reads "new1", so the size is judged on the merged
  // result before anything is stored.
  EXPECT_EQ(ZpUtils::getGlobalProperties(), expected);
}

TEST_F(SettingsTest, ConcurrentGlobalPropertyPutsKeepAtMostFive) {
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The keys, such as "t3-7", are 160 distinct ones, so each put tries to add a new key and
        // none can be accepted as already present.
        const NuvariGlobalProperty p(numbered(numbered("t", t) + "-", i), "v", false);
        if (ZpUtils::putGlobalProperty(&p)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The store starts empty, so exactly five puts may succeed. If the size check and the store were
  // not one step, two threads could both see four properties and both be accepted.
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_EQ(ZpUtils::getGlobalProperties().size(), 5u);
}

}  // namespace
