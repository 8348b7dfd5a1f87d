// Device-key loading and the resolve walk against a scripted service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "identity/identity_fixture.h"
#include "platform/property_list.h"

namespace nuvari::testing {
namespace {

// Runs the key-loading gate with passGate() against replies that each test scripts, then compares
// the outcome from several sides: the requests the service recorded, the canonical key, the rows
// of the key table and the set of other device keys. A script has to be installed before the gate
// runs, because the gate's own requests are what it answers. ZpID::resetForTesting() plays a
// relaunch: held state goes while the table, the stored defaults and the cache file stay. The
// cache helpers read and rewrite that file between two such launches, so a test can choose the run
// count the next launch finds.
Value answer(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

Value knownEntry(const char* k, const char* v) { return Value(Map{{"k", k}, {"v", v}}); }

// Built on each call from the current platform, so the path follows whichever platform is
// installed at that moment.
std::string cachePath() { return platform::current().app.cachesDir + "/devicekeys"; }

// An absent file, bytes that do not decode and a root that is not a map all give nullopt, so a
// caller cannot tell these cases apart.
std::optional<Map> readCacheFile() {
  std::ifstream in(cachePath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::optional<Value> v = platform::decodePropertyList(bytes.str());
  if (!v || !v->isMap()) return std::nullopt;
  return *v->map();
}

// Replaces the whole file. The stream is closed when the function returns, so the bytes are out
// before the next simulated launch reads them.
void writeCacheFile(const Map& m) {
  std::ofstream out(cachePath(), std::ios::binary | std::ios::trunc);
  out << platform::encodePropertyListXml(Value(m));
}

using ResolveWalkTest = IdentityTest;

TEST_F(ResolveWalkTest, FirstInstallResolvesRandomKeyAndAdoptsTheServicesKey) {
  service_.setScript([](const RecordedRequest&) { return answer({{"k", "custom"}, {"u", "abc"}}); });

  ASSERT_TRUE(passGate());

  auto resolves = service_.requests("resolve");
  ASSERT_EQ(resolves.size(), 1u);
  const RecordedRequest& r = resolves[0];
  EXPECT_EQ(r.get("a"), kKey);
  EXPECT_EQ(r.get("k"), "ZPID");
  // The id is random, so only its length can be checked: 36 characters, as in a UUID of 32 hex
  // digits and 4 hyphens.
  EXPECT_EQ(r.get("u").size(), 36u);
  EXPECT_EQ(r.get("p"), "iOS");
  EXPECT_EQ(r.get("rt"), "plist");
  EXPECT_EQ(r.get("idfv"), kTestIdfv);
  EXPECT_EQ(r.get("event_index"), "0");
  // No resolve has failed yet. The count is left out until four failures lie behind a request.
  EXPECT_FALSE(r.has("rc"));
  EXPECT_FALSE(r.has("pidfv"));
  EXPECT_TRUE(r.has("h"));

  // The request offered a random ZPID key and the answer named another pair; the answer wins and
  // is what the table keeps.
  EXPECT_EQ(canonicalText(), "custom:abc");
  auto rows = tableRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keySpace, "custom");
  EXPECT_EQ(rows[0].uniqueId, "abc");
  EXPECT_TRUE(rows[0].canonical);
  // The random key was neither known, desired nor stored: no other keys.
  EXPECT_TRUE(ZpID::deviceKeys().empty());

  // The same pair now passes the gate at once.
  EXPECT_TRUE(ZpID::initKey(kKey, kSecret));
  // The open gate is tied to the pair, so the right key with a different secret does not pass.
  EXPECT_FALSE(ZpID::initKey(kKey, "other-secret"));
}

TEST_F(ResolveWalkTest, KnownKeysEndTheWalkWithoutResolvingDesiredKeys) {
  // Three known entries cover three cases: B is complete, C has no "v", and A repeats the
  // canonical key. Of these only B may end up among the other keys.
  service_.setScript([](const RecordedRequest&) {
    return answer({{"k", "A"},
                   {"u", "1"},
                   {"known", List{knownEntry("B", "2"), Value(Map{{"k", "C"}}), knownEntry("A", "1")}},
                   {"desired", List{"IDFV"}}});
  });

  ASSERT_TRUE(passGate());

  // One usable known entry is enough to end the walk. With an empty known list, as in the next
  // test, the desired key gets a request of its own.
  EXPECT_EQ(service_.requests("resolve").size(), 1u);
  EXPECT_EQ(canonicalText(), "A:1");
  // The desired key is not resolved but still belongs to the device; the
  // malformed entry is skipped and the canonical key is not "other".
  ZpDeviceKeySet others = ZpID::deviceKeys();
  EXPECT_EQ(others, (ZpDeviceKeySet{ZpDeviceKey("B", "2"), ZpDeviceKey("IDFV", kTestIdfv)}));
  for (const ZpDeviceKey& k : others) EXPECT_FALSE(k.canonical());
  // Other keys are not written to the table; its single row is the canonical key.
  ASSERT_EQ(tableRows().size(), 1u);
}

TEST_F(ResolveWalkTest, DesiredIdfvIsResolvedAndKeptAsOtherKeyButNeverStored) {
  service_.setScript([](const RecordedRequest& r) {
    // Echoing the sent pair links the key to itself, so the walk has no new key to follow and A:1
    // stays canonical.
    if (r.get("k") == "IDFV") return answer({{"k", "IDFV"}, {"u", r.get("u")}});
    // GAID is desired as well but leads to no request, which is why the total below is two and not
    // three.
    return answer({{"k", "A"}, {"u", "1"}, {"known", List{}}, {"desired", List{"IDFV", "GAID"}}});
  });

  ASSERT_TRUE(passGate());

  auto resolves = service_.requests("resolve");
  ASSERT_EQ(resolves.size(), 2u);
  EXPECT_EQ(resolves[1].get("k"), "IDFV");
  EXPECT_EQ(resolves[1].get("u"), kTestIdfv);
  EXPECT_EQ(canonicalText(), "A:1");
  ZpDeviceKeySet others = ZpID::deviceKeys();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(*others.begin(), ZpDeviceKey("IDFV", kTestIdfv));
  auto rows = tableRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keySpace, "A");
}

TEST_F(ResolveWalkTest, DesiredIdfvWithoutUsableIdfvResolvesNothing) {
  // Two ways of having no usable identifier: none at all, and one made of zeros only.
  const std::optional<std::string> cases[] = {std::nullopt, "00000000-0000-0000-0000-000000000000"};
  for (const auto& idfv : cases) {
    SCOPED_TRACE(idfv.value_or("none"));
    resetServices();
    ZpUtils::setNuvariConfig(config_);
    // Captures a copy, so the provider does not depend on the loop variable when it is called
    // later.
    facts_->setIdfv([idfv] { return idfv; });
    // Taken after the reset, so the check below is a difference and does not depend on what the
    // record already holds.
    const size_t before = service_.requests("resolve").size();
    service_.setScript([](const RecordedRequest&) {
      return answer({{"k", "A"}, {"u", "1"}, {"desired", List{"IDFV"}}});
    });

    ASSERT_TRUE(passGate());

    EXPECT_EQ(service_.requests("resolve").size(), before + 1);
    EXPECT_EQ(canonicalText(), "A:1");
    EXPECT_TRUE(ZpID::deviceKeys().empty());
  }
}

TEST_F(ResolveWalkTest, ChainThatKeepsNamingNewKeysStopsAfterTwentyResponses) {
  // Every read of the identifier for vendor gives a new one, so every round
  // desires a key the service has not seen and links it to yet another key.
  auto counter = std::make_shared<std::atomic<int>>(0);
  facts_->setIdfv([counter] {
    char text[40];
    // The fixed part is 24 characters and %012d adds 12, so the text has the usual 36 and fits the
    // buffer with its terminator. The counter starts at 1, which keeps the first identifier from
    // being all zeros.
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", ++*counter);
    return std::optional<std::string>(text);
  });
  // Shared ownership lets every copy of the script count on the same number and keeps it alive as
  // long as a copy exists.
  auto idfvResolves = std::make_shared<std::atomic<int>>(0);
  service_.setScript([idfvResolves](const RecordedRequest& r) {
    // The random first key is answered with N:0 and the nth IDFV resolve with N:n, so the final
    // canonical id shows how far the walk went.
    const int n = r.get("k") == "IDFV" ? ++*idfvResolves : 0;
    return answer({{"k", "N"}, {"u", std::to_string(n)}, {"desired", List{"IDFV"}}});
  });

  ASSERT_TRUE(passGate());

  // The first answer plus 19 followed ones are walked; the 20th desired
  // resolve shows yet another key, which is not followed.
  EXPECT_EQ(idfvResolves->load(), 20);
  // One resolve for the random key plus 20 for IDFV.
  EXPECT_EQ(service_.requests("resolve").size(), 21u);
  EXPECT_EQ(canonicalText(), "N:19");
  auto rows = tableRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uniqueId, "19");
}

TEST_F(ResolveWalkTest, StoredNdidIsCanonicalWithoutAnyRequest) {
  // Must be stored before the gate runs, since the gate takes this map in place of a random key
  // and a request.
  NuvariUserDefaultsManager::setObject(
      Value(Map{{"keySpace", "ndid"}, {"uniqueId", "N-1"}, {"signature", "sig"}}), "ndid");

  ASSERT_TRUE(passGate());

  EXPECT_TRUE(service_.requests().empty());
  std::optional<ZpDeviceKey> key = ZpID::canonicalKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keySpace(), "ndid");
  EXPECT_EQ(key->uniqueId(), "N-1");
  EXPECT_EQ(key->signature(), "sig");
  EXPECT_TRUE(key->canonical());
  // Any other key also answers with the stored map, without a request.
  std::optional<Value> r = ZpID::resolveDeviceKey(ZpDeviceKey("X", "1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("uniqueId")->stringOr(""), "N-1");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ResolveWalkTest, NdidAnswerIsStoredAndHandedToTheAppOffTheCallingThread) {
  // The handler holds a reference to this local, so the queues are drained before the test
  // returns.
  std::promise<std::pair<std::string, std::thread::id>> received;
  auto future = received.get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  config_->setNdidReceivedHandler([&received, calls](const std::string& ndid) {
    // A promise can be set only once and a second set_value would throw. Later calls are therefore
    // only counted, and the last check catches them.
    if (++*calls == 1) received.set_value({ndid, std::this_thread::get_id()});
  });
  service_.setScript([](const RecordedRequest&) {
    // The answer also carries an ordinary pair, x:y. The "ndid" field takes precedence, so x:y
    // becomes neither the canonical key nor a table row.
    return answer({{"ndid", "D-1"}, {"k", "x"}, {"u", "y"}, {"known", List{}}, {"desired", List{"IDFV"}}});
  });

  ASSERT_TRUE(passGate());

  // Resolving the desired key answers with the stored "ndid" map (no key),
  // so the walk stops without rewriting the table.
  EXPECT_EQ(service_.requests("resolve").size(), 1u);
  EXPECT_EQ(canonicalText(), "ndid:D-1");
  std::optional<Value> stored = NuvariUserDefaultsManager::getObject("ndid");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get("keySpace")->stringOr(""), "ndid");
  EXPECT_EQ(stored->get("uniqueId")->stringOr(""), "D-1");
  EXPECT_TRUE(tableRows().empty());

  // A bounded wait in real time makes an absent callback fail the test here instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [ndid, thread] = future.get();
  EXPECT_EQ(ndid, "D-1");
  EXPECT_NE(thread, std::this_thread::get_id());
  // A second call still waiting in a queue must run before the count is read.
  drainQueues();
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(ResolveWalkTest, CacheAnswersRepeatedResolvesAndCountsRuns) {
  service_.setScript([](const RecordedRequest&) { return answer({{"k", "A"}, {"u", "1"}}); });
  ASSERT_TRUE(passGate());
  std::optional<Map> cache = readCacheFile();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->find("startCount")->integerValue(), 1);

  // A relaunch resolves the stored canonical key once over the network;
  // the answer is then cached.
  ZpID::resetForTesting();
  ASSERT_TRUE(passGate());
  EXPECT_EQ(service_.requests("resolve").size(), 2u);
  EXPECT_EQ(service_.requests("resolve")[1].get("k"), "A");

  // startCount is put into the file before a launch, newRequests is how many resolves that launch
  // may send, and storedCount is what the file must hold afterwards.
  struct Case {
    int64_t startCount;
    size_t newRequests;
    int64_t storedCount;
  };
  // The limit is 25 runs. A stored 24 becomes 25 and the cached answer is still used; a stored 25
  // discards the cache, so the key is resolved again and counting restarts at 1.
  for (const Case& c : {Case{24, 0, 25}, Case{25, 1, 1}}) {
    SCOPED_TRACE(c.startCount);
    cache = readCacheFile();
    ASSERT_TRUE(cache);
    // Without this entry the first case would send a request for a reason unrelated to the count.
    ASSERT_TRUE(cache->contains("A:1"));
    cache->set("startCount", c.startCount);
    writeCacheFile(*cache);
    const size_t before = service_.requests("resolve").size();

    // Drops the held state, so the launch takes the count from the file just written.
    ZpID::resetForTesting();
    ASSERT_TRUE(passGate());

    EXPECT_EQ(service_.requests("resolve").size(), before + c.newRequests);
    EXPECT_EQ(readCacheFile()->find("startCount")->integerValue(), c.storedCount);
    EXPECT_EQ(canonicalText(), "A:1");
  }
}

TEST_F(ResolveWalkTest, FailedResolvesKeepTheGateClosedAndCountRetries) {
  // An empty optional stands for an exchange that yields no answer.
  service_.setScript([](const RecordedRequest&) { return std::optional<Value>(); });
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(passGate());
  }
  // The cache is stored even by failed runs.
  EXPECT_EQ(readCacheFile()->find("startCount")->integerValue(), 4);
  service_.setScript([](const RecordedRequest&) { return answer({{"k", "A"}, {"u", "1"}}); });
  EXPECT_TRUE(passGate());
  auto resolves = service_.requests("resolve");
  ASSERT_EQ(resolves.size(), 5u);
  // These four went out with 0, 1, 2 and 3 failures behind them, all below the point where the
  // count is sent; the fifth has 4.
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(resolves[i].has("rc")) << i;
  EXPECT_EQ(resolves[4].get("rc"), "4");
  // Success resets the counter.
  ASSERT_TRUE(ZpID::resolveDeviceKey(ZpDeviceKey("B", "2")));
  ASSERT_EQ(service_.requests("resolve").size(), 6u);
  EXPECT_FALSE(service_.requests("resolve").back().has("rc"));
}

TEST_F(ResolveWalkTest, ResolveWithoutApiKeyOrIncompleteKeySendsNothing) {
  EXPECT_FALSE(ZpID::resolveDeviceKey(ZpDeviceKey("A", "1")));  // no key held
  // Called for its effect only. The pair must be held so that the next refusal comes from the
  // incomplete key and not from the lack of an API key.
  ZpID::initKey(kKey, kSecret);
  ZpDeviceKey incomplete;
  // The unique id stays unset, and a key space alone is not enough to resolve.
  incomplete.setKeySpace(std::string("A"));
  EXPECT_FALSE(ZpID::resolveDeviceKey(incomplete));
  EXPECT_TRUE(service_.requests().empty());
}

// All four callers have to pass, whichever of them does the loading, and the race must not leave a
// second table row.
TEST_F(ResolveWalkTest, ConcurrentGatesEstablishOneIdentity) {
  service_.setScript([](const RecordedRequest&) { return answer({{"k", "A"}, {"u", "1"}}); });
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (passGate()) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 4);
  EXPECT_EQ(canonicalText(), "A:1");
  EXPECT_EQ(tableRows().size(), 1u);
}

TEST_F(ResolveWalkTest, IdentityReadersNeedTheHeldPair) {
  // Set before the pair is held. The value is kept, but the reader returns nothing until both key
  // and secret are there.
  ZpID::setUniqueId("U");
  EXPECT_FALSE(ZpID::uniqueId());
  ZpID::setZpApiKey(kKey);
  EXPECT_FALSE(ZpID::uniqueId());
  ZpID::setZpSecret(kSecret);
  EXPECT_EQ(ZpID::uniqueId(), "U");
  EXPECT_EQ(ZpDeviceKey::zpApiKey(), kKey);
  EXPECT_EQ(ZpDeviceKey::zpSecret(), kSecret);
}

}  // namespace
}  // namespace nuvari::testing
