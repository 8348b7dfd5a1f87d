// The session-start request and its answer handling against a scripted
// service, on a clock that runs 200 times faster than real time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "identity/identity_fixture.h"
#include "links/links_utils.h"
#include "storage/zp_utils_prefs.h"

namespace nuvari::testing {
namespace {

// Starts sessions through ZpID::startSession and checks both the request that went out and what
// the answer did to keys, flags, links and app callbacks. SetUp scripts the service and passes the
// gate, so each test begins with the unsigned canonical key A:1; setStartAnswer then swaps only
// the reply to starts. Two derived fixtures add a configured short-link host with a recording
// links handler, and a handler for deferred links. Callbacks can arrive on another thread, so
// tests wait on futures or drain the queues before they look. Waits of platform time are brief in
// real time because of the fast clock.
class StartTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // The links singleton outlives a test, so a handler or domain list left in it would carry
    // over. It is reset here and again in TearDown.
    NuvariLinksUtils::resetForTesting();
    // The script has to be in place before the gate, which sends a resolve and needs A:1 as its
    // answer.
    setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"result", "ok"}}); });
    ASSERT_TRUE(passGate());
    ASSERT_EQ(canonicalText(), "A:1");
  }
  void TearDown() override {
    IdentityTest::TearDown();
    NuvariLinksUtils::resetForTesting();
  }

  // Resolve answers name the key A:1; start answers come from `start`.
  void setStartAnswer(std::function<std::optional<Value>(const RecordedRequest&)> start) {
    // Holds its own copy of the callback, as the script outlives this call. The return type is
    // spelled out because one branch returns a Value and the other an optional.
    service_.setScript([start](const RecordedRequest& r) -> std::optional<Value> {
      if (r.endpoint == "resolve") return Value(Map{{"k", "A"}, {"u", "1"}});
      return start(r);
    });
  }

  // Stamped with the platform clock, so the lag is close to zero unless a test moves the timestamp
  // back.
  static SessionStartRecord record(std::optional<int64_t> retryCount = std::nullopt) {
    SessionStartRecord rec;
    rec.appVersion = "1.0";
    rec.timestamp = platform::current().clock->now();
    rec.sessionId = "S-1";
    rec.eventIndex = 7;
    rec.retryCount = retryCount;
    rec.payload.set("global_properties", Map{});
    rec.payload.set("data_sharing_options", Map{{"limit_data_sharing", false}});
    return rec;
  }

  std::optional<Value> start(const SessionStartRecord& rec) { return ZpID::startSession(rec, kKey, kSecret); }
  std::optional<Value> start() { return start(record()); }

  // Returns a copy taken at the time of the call, so fetch it again after each start. With no
  // start recorded it reports a failure and gives an empty request, since back() on an empty
  // vector is undefined.
  RecordedRequest lastStart() {
    auto starts = service_.requests("start");
    EXPECT_FALSE(starts.empty());
    return starts.empty() ? RecordedRequest{} : starts.back();
  }
  size_t startCount() { return service_.requests("start").size(); }
};

TEST_F(StartTest, RequestCarriesSessionIdentityAndInstallFacts) {
  ASSERT_TRUE(start());
  RecordedRequest r = lastStart();
  EXPECT_EQ(r.get("a"), kKey);
  EXPECT_EQ(r.get("av"), "1.0");
  EXPECT_EQ(r.get("p"), "iOS");
  EXPECT_EQ(r.get("rt"), "plist");
  EXPECT_EQ(r.get("s"), "S-1");
  EXPECT_EQ(r.get("k"), "A");
  EXPECT_EQ(r.get("u"), "1");
  EXPECT_EQ(r.get("event_index"), "7");
  // "1" while the canonical key has no signature.
  EXPECT_EQ(r.get("cr"), "1");
  // An empty map is still sent, as the JSON text "{}", and is not dropped.
  EXPECT_EQ(r.get("global_properties"), "{}");
  EXPECT_EQ(r.get("data_sharing_options"), R"({"limit_data_sharing":false})");
  EXPECT_EQ(r.get("idfv"), kTestIdfv);
  EXPECT_EQ(r.get("is"), "true");
  EXPECT_EQ(r.get("config_version"), "0");
  // On by the configuration's default; the rest of the block needs a phone's
  // system version.
  EXPECT_EQ(r.get("skan_skadnetwork_enabled"), "true");
  EXPECT_TRUE(r.has("sdk"));
  EXPECT_TRUE(r.has("i"));
  EXPECT_TRUE(r.has("n"));
  ASSERT_TRUE(r.has("lag"));
  // Two digits must follow the point: in "0.05" the point is at index 1, which is the size 4 minus
  // 3.
  EXPECT_EQ(r.get("lag").find('.'), r.get("lag").size() - 3);  // "%.2f"
  // Each of these fields depends on something this plain start does not have, such as a retry
  // count, a user id, a token or a link.
  for (const char* absent : {"rc", "custom_user_id", "tok", "ref", "extra", "ddl_enabled", "pidfv",
                             "usesExtension", "nuvari_link", "esp_link", "skan_conversion_value_mode"}) {
    EXPECT_FALSE(r.has(absent)) << absent;
  }
}

TEST_F(StartTest, FirstInstallFactsGoUntilAStartIsAnswered) {
  // This text is expected back unchanged in the "ecid" field.
  ZpID::setPasteboardData(std::string("copied __nuvari_ddl__ marker"));
  // The first attempt gets no usable answer: its retry is still the first install.
  setStartAnswer([](const RecordedRequest&) { return std::optional<Value>(); });
  EXPECT_FALSE(start());
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"result", "ok"}}); });
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  auto starts = service_.requests("start");
  ASSERT_EQ(starts.size(), 3u);
  // Both the unanswered attempt and its retry count as the first install. Only the answer to the
  // second one ends that state.
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(starts[i].get("is"), "true") << i;
    EXPECT_EQ(starts[i].get("ecid"), "copied __nuvari_ddl__ marker") << i;
  }
  EXPECT_EQ(starts[2].get("is"), "false");
  EXPECT_FALSE(starts[2].has("ecid"));
  EXPECT_FALSE(starts[2].has("attribution_token"));
  EXPECT_FALSE(ZpUtils::isFirstInstall());
}

TEST_F(StartTest, RetryCountIsSentFromTheFourthRetry) {
  // A null expectation means the field must be absent. The border lies between 3, which is not
  // sent, and 4, which is sent as "4".
  const std::pair<std::optional<int64_t>, const char*> cases[] = {
      {std::nullopt, nullptr}, {0, nullptr}, {3, nullptr}, {4, "4"}, {11, "11"}};
  for (const auto& [count, expected] : cases) {
    // -1 only labels the case without a count.
    SCOPED_TRACE(count.value_or(-1));
    ASSERT_TRUE(start(record(count)));
    RecordedRequest r = lastStart();
    if (expected) {
      EXPECT_EQ(r.get("rc"), expected);
    } else {
      EXPECT_FALSE(r.has("rc"));
    }
  }
}

TEST_F(StartTest, SignatureFromAnswerTurnsCrOff) {
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"csign", "SIG"}}); });
  ASSERT_TRUE(start());
  // This request was built before the answer brought the signature, so it still says "1"; the next
  // start is the first to say "0".
  EXPECT_EQ(lastStart().get("cr"), "1");
  EXPECT_EQ(ZpID::canonicalKey()->signature(), "SIG");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("cr"), "0");
}

TEST_F(StartTest, StoredPreviousIdfvIsSentOnlyWhenItDiffers) {
  // Equal to the current identifier, so there is no change to report and the field is left out.
  NuvariUserDefaultsManager::setObject(Value(kTestIdfv), "pidfv");
  ASSERT_TRUE(start());
  EXPECT_FALSE(lastStart().has("pidfv"));
  NuvariUserDefaultsManager::setObject(Value("11111111-2222-3333-4444-555555555555"), "pidfv");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("pidfv"), "11111111-2222-3333-4444-555555555555");
}

TEST_F(StartTest, LaunchQueryIsSentOnceAndReplacesDeferredLinkRequest) {
  // This handler alone would make the start ask for a deferred link. A launch query in the same
  // start suppresses that.
  ZpID::ddlHandler([](std::optional<std::string>) {});
  ZpID::dlExtra(std::string("utm_source=mail"));
  // With no referrer the "ref" field is omitted even though a query is sent.
  ZpID::dlReferrer(std::nullopt);
  ASSERT_TRUE(start());
  RecordedRequest first = lastStart();
  EXPECT_EQ(first.get("extra"), "utm_source=mail");
  EXPECT_FALSE(first.has("ref"));
  EXPECT_FALSE(first.has("ddl_enabled"));

  // The query was consumed; the registered handler now asks for a deferred link.
  ZpID::ddlHandler([](std::optional<std::string>) {});
  ZpID::setDDLTimeout(30);
  ASSERT_TRUE(start());
  RecordedRequest second = lastStart();
  EXPECT_FALSE(second.has("extra"));
  EXPECT_EQ(second.get("ddl_enabled"), "true");
  EXPECT_EQ(second.get("ddl_to"), "30");
}

// The referrer goes in its own field and also stays in the query text, which is sent as given.
TEST_F(StartTest, QueryWithReferrerSendsBoth) {
  ZpID::dlExtra(std::string("referrer=friend&x=1"));
  ZpID::dlReferrer(std::string("friend"));
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("ref"), "friend");
  EXPECT_EQ(lastStart().get("extra"), "referrer=friend&x=1");
}

TEST_F(StartTest, FailedExchangeKeepsTheLaunchQueryForTheRetry) {
  ZpID::dlExtra(std::string("q=1"));
  setStartAnswer([](const RecordedRequest&) { return std::optional<Value>(); });
  // The launch query is given up only once a start is answered, so a failed exchange must leave it
  // in place for the next attempt.
  EXPECT_FALSE(start());
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}}); });
  ASSERT_TRUE(start());
  auto starts = service_.requests("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].get("extra"), "q=1");
}

TEST_F(StartTest, AnswerNamingAnotherKeyReKeysAndRepeatsOnce) {
  setStartAnswer([](const RecordedRequest& r) -> std::optional<Value> {
    // Refuses only key A. The start is repeated under B:2, which reaches the second return and
    // succeeds.
    if (r.get("k") == "A") return Value(Map{{"status", "error"}, {"k", "B"}, {"u", "2"}});
    return Value(Map{{"status", "ok"}, {"result", "done"}});
  });
  std::optional<Value> answer = start();
  ASSERT_TRUE(answer);
  // The caller gets the answer to the repeat; the refusal itself is not passed on.
  EXPECT_EQ(answer->get("status")->stringOr(""), "ok");
  auto starts = service_.requests("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].get("k"), "B");
  EXPECT_EQ(starts[1].get("u"), "2");
  EXPECT_EQ(canonicalText(), "B:2");
  auto rows = tableRows();
  // Re-keying replaces the canonical row and does not add a second one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keySpace, "B");
  // The old key is now one of the device's other keys.
  EXPECT_EQ(ZpID::deviceKeys().count(ZpDeviceKey("A", "1")), 1u);
}

TEST_F(StartTest, RefusalNamingTheCurrentKeyOrNoKeyIsNotRepeated) {
  // Either the named key is the one already in use or no key is named, so there is nothing to
  // change and a repeat would be the same request.
  const Map answers[] = {Map{{"status", "error"}, {"k", "A"}, {"u", "1"}}, Map{{"status", "error"}}};
  for (const Map& refusal : answers) {
    setStartAnswer([refusal](const RecordedRequest&) { return Value(refusal); });
    const size_t before = startCount();
    std::optional<Value> answer = start();
    ASSERT_TRUE(answer);
    // The refusal is handed back as an ordinary answer. Only a failed exchange gives nullopt.
    EXPECT_EQ(answer->get("status")->stringOr(""), "error");
    EXPECT_EQ(startCount(), before + 1);
    EXPECT_EQ(canonicalText(), "A:1");
  }
}

TEST_F(StartTest, FirstTimeAnswerPausesFiveSecondsOfPlatformTime) {
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"first_time", true}}); });
  const double before = platform::current().clock->now();
  ASSERT_TRUE(start());
  // Measured on the platform clock: 5 seconds there are about 25 milliseconds of real time at 200
  // times speed.
  EXPECT_GE(platform::current().clock->now() - before, 5.0);
}

TEST_F(StartTest, AttributionInfoReachesTheAppsCallbackOffTheCallingThread) {
  std::promise<std::pair<Map, std::thread::id>> got;
  auto future = got.get_future();
  config_->setDeviceAttributionCallback([&got](const Map& info) {
    // The map is copied into the promise together with the thread id, so the test thread can
    // compare both after the callback has returned.
    got.set_value({info, std::this_thread::get_id()});
  });
  setStartAnswer([](const RecordedRequest&) {
    return Value(Map{{"status", "ok"}, {"attribution_info", Map{{"network", "search"}, {"campaign", "c1"}}}});
  });
  ASSERT_TRUE(start());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [info, thread] = future.get();
  EXPECT_EQ(info, (Map{{"network", "search"}, {"campaign", "c1"}}));
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(StartTest, ConfigChangedMarksTheFeatureFlagsForRefresh) {
  // Brings the flags to a state with no refresh pending, which the next line confirms; otherwise
  // the final check could pass for another reason.
  NuvariFeatureFlagsManager::setFeatureFlags(nullptr);
  ASSERT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());
  ASSERT_TRUE(start());
  // A plain "ok" must leave the mark alone, so the later change can only come from
  // "config_changed".
  EXPECT_FALSE(NuvariFeatureFlagsManager::isRefreshNeeded());
  setStartAnswer([](const RecordedRequest&) {
    return Value(Map{{"status", "ok"}, {"config_changed", true}});
  });
  ASSERT_TRUE(start());
  EXPECT_TRUE(NuvariFeatureFlagsManager::isRefreshNeeded());
}

TEST_F(StartTest, StoredTokenGoesOnceHeldTokenGoesEveryTime) {
  // This puts the token in the preferences, where one answered start uses it up.
  // ZpID::setDeviceToken below holds it in the process, and it then goes with both starts that
  // follow.
  ZpUtils::setDeviceToken("old-token");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("tok"), "old-token");
  // An absent token and an empty one count the same here.
  EXPECT_EQ(ZpUtils::getDeviceToken().value_or(""), "");
  ZpID::resetForTesting();  // a new process: nothing held
  ASSERT_TRUE(passGate());
  ASSERT_TRUE(start());
  EXPECT_FALSE(lastStart().has("tok"));

  ZpID::setDeviceToken("new-token");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("tok"), "new-token");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("tok"), "new-token");
}

TEST_F(StartTest, CustomUserIdIsSentWhenNotEmpty) {
  // An empty id is treated like no id: the field is dropped, not sent empty.
  ZpUtils::setCustomUserId("");
  ASSERT_TRUE(start());
  EXPECT_FALSE(lastStart().has("custom_user_id"));
  ZpUtils::setCustomUserId("user-9");
  ASSERT_TRUE(start());
  EXPECT_EQ(lastStart().get("custom_user_id"), "user-9");
}

TEST_F(StartTest, RecordLinkIsSentWithItsResolveParameters) {
  SessionStartRecord rec = record();
  // This link does not count as a short link, so the start does not ask the service to resolve it
  // but still states the timeout.
  rec.nuvariLink = "https://example.com/path?x=1";
  ASSERT_TRUE(start(rec));
  RecordedRequest r = lastStart();
  EXPECT_EQ(r.get("nuvari_link"), "https://example.com/path?x=1");
  EXPECT_EQ(r.get("nuvari_link_resolve_required"), "false");
  EXPECT_EQ(r.get("nuvari_link_resolve_timeout"),
            std::to_string(NuvariLinksUtils::instance().getShortLinkResolveTimeoutSec()));
  EXPECT_FALSE(r.has("esp_link"));
}

// The record's link: short links resolved by the answer, e-mail-service
// links followed to their target, the launch query sent once.
class LinkStartTest : public StartTest {
 protected:
  // StartTest::SetUp goes first, so the gate is passed under the base fixture's configuration; the
  // one with the short-link host replaces it afterwards.
  void SetUp() override {
    StartTest::SetUp();
    config_ = NuvariConfig::create(kKey, kSecret);
    config_->setShortLinkHost(std::string("go.nuvari.test"));
    ZpUtils::setNuvariConfig(config_);
    // The scripted service's redirect links are on this local address, so listing it makes them
    // count as e-mail-service links.
    links().setESPDomains(std::vector<std::string>{"127.0.0.1"});
    // Without a link this only registers the handler and its 10-second timeout, so nothing is
    // presented yet.
    links().setNuvariLink(std::nullopt, handler(), 10);
  }
  // The lock is needed because the handler may run on another thread while the test reads the
  // list.
  NuvariLinksHandler handler() {
    return [this](const NuvariLinkParams& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back(p);
    };
  }
  void TearDown() override {
    ZpUtils::resetPrefsForTesting();
    StartTest::TearDown();
  }
  static NuvariLinksUtils& links() { return NuvariLinksUtils::instance(); }
  // Starts from a plain "ok" and lays the given fields over it, so a "status" among them would
  // replace the default.
  void answerWith(Map fields) {
    setStartAnswer([fields](const RecordedRequest&) {
      Map answer{{"status", "ok"}};
      for (const auto& [k, v] : fields) answer.set(k, v);
      return Value(answer);
    });
  }
  // Drains first, so links queued by earlier starts are in the list. The mutex is taken only
  // afterwards: the handler needs it too, and draining with it held would deadlock. The list is
  // cumulative over the test.
  std::vector<NuvariLinkParams> heard() {
    drainQueues();
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Moving the timestamp back makes the record look old: 11 seconds give a lag just above the
  // handler's 10-second timeout.
  SessionStartRecord recordWith(std::string link, double madeSecondsAgo = 0) {
    SessionStartRecord rec = record();
    rec.nuvariLink = std::move(link);
    rec.timestamp -= madeSecondsAgo;
    return rec;
  }

  // Hides the base fixture's member of the same name, so the tests below use the configuration
  // with the short-link host.
  std::shared_ptr<NuvariConfig> config_;
  std::mutex mutex_;
  std::vector<NuvariLinkParams> heard_;
};

TEST_F(LinkStartTest, ShortLinkIsPresentedWhenTheAnswerResolvesItInTime) {
  const std::string resolved = "https://go.nuvari.test/s1?_dl=app%3A%2F%2Fres&_p=pt";
  answerWith(Map{{"resolved_nuvari_link", resolved}});
  ASSERT_TRUE(start(recordWith("https://go.nuvari.test/s1")));
  RecordedRequest r = lastStart();
  EXPECT_EQ(r.get("nuvari_link"), "https://go.nuvari.test/s1");
  // The host is the configured short-link host and the link has no "_dl" of its own, so the
  // service has to supply the long form.
  EXPECT_EQ(r.get("nuvari_link_resolve_required"), "true");
  EXPECT_EQ(r.get("nuvari_link_resolve_timeout"), "10");
  const std::vector<NuvariLinkParams> got = heard();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getDeepLink(), "app://res");
  EXPECT_EQ(got[0].getPassthrough(), "pt");
  EXPECT_EQ(got[0].url(), resolved);
  EXPECT_FALSE(got[0].isDeferred());
}

TEST_F(LinkStartTest, LateOrForeignResolutionsAreNotPresented) {
  answerWith(Map{{"resolved_nuvari_link", "https://go.nuvari.test/s1?_dl=app://late"}});
  ASSERT_TRUE(start(recordWith("https://go.nuvari.test/s1", 11)));  // lag above the 10 s timeout
  // The record is fresh here, so only the foreign host can keep this link from being presented.
  answerWith(Map{{"resolved_nuvari_link", "https://elsewhere.test/s1?_dl=app://x"}});
  ASSERT_TRUE(start(recordWith("https://go.nuvari.test/s1")));
  // A long link is not resolved again by the answer.
  answerWith(Map{{"resolved_nuvari_link", "https://go.nuvari.test/s1?_dl=app://again"}});
  ASSERT_TRUE(start(recordWith("https://go.nuvari.test/l?_dl=app://long")));
  EXPECT_EQ(lastStart().get("nuvari_link_resolve_required"), "false");
  // Covers all three starts, because the list is not cleared between them.
  EXPECT_TRUE(heard().empty());
}

TEST_F(LinkStartTest, EspLinkIsFollowedAndItsTargetTakenAsTheLink) {
  // The target already carries "_dl", so it is complete. It is presented although the fixture's
  // plain "ok" names no link.
  const std::string target = "https://go.nuvari.test/t?_dl=app%3A%2F%2Fesp";
  const std::string esp = service_.espLink(target);
  ASSERT_TRUE(start(recordWith(esp)));
  RecordedRequest r = lastStart();
  // Both links are reported: the one that was opened and the one it redirected to.
  EXPECT_EQ(r.get("esp_link"), esp);
  EXPECT_EQ(r.get("nuvari_link"), target);
  EXPECT_EQ(r.get("nuvari_link_resolve_required"), "false");
  std::vector<NuvariLinkParams> got = heard();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getDeepLink(), "app://esp");
  EXPECT_EQ(got[0].url(), target);

  // A target that is a short link waits for the answer.
  answerWith(Map{{"resolved_nuvari_link", "https://go.nuvari.test/s?_dl=app://from-short"}});
  ASSERT_TRUE(start(recordWith(service_.espLink("https://go.nuvari.test/s"))));
  EXPECT_EQ(lastStart().get("nuvari_link_resolve_required"), "true");
  got = heard();
  // The first link is still in the list, so the new one is the second entry.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].getDeepLink(), "app://from-short");
}

TEST_F(LinkStartTest, EspLinkThatDoesNotRedirectInTimeGoesAlone) {
  // The second argument holds the redirect back longer than the start waits for it.
  const std::string esp = service_.espLink("https://go.nuvari.test/t?_dl=app://late", 2500);
  ASSERT_TRUE(start(recordWith(esp)));
  RecordedRequest r = lastStart();
  EXPECT_EQ(r.get("esp_link"), esp);
  // With no target known, all three link fields are left out, yet the start goes ahead with the
  // e-mail-service link alone.
  EXPECT_FALSE(r.has("nuvari_link"));
  EXPECT_FALSE(r.has("nuvari_link_resolve_required"));
  EXPECT_FALSE(r.has("nuvari_link_resolve_timeout"));
  EXPECT_TRUE(heard().empty());
}

TEST_F(LinkStartTest, LaunchLinkQueryGoesWithTheNextStartOnly) {
  // Two parameters differ only in letter case and %20 stands for a space. The checks show that
  // "ref" takes the first of them, "abc", and that "extra" is the decoded query with the names'
  // case kept.
  links().setNuvariLink(std::string("https://go.nuvari.test/x?Referrer=abc&referrer=def&y=a%20b"), handler(),
                        10);
  ASSERT_TRUE(start());
  RecordedRequest r = lastStart();
  EXPECT_EQ(r.get("extra"), "Referrer=abc&referrer=def&y=a b");
  EXPECT_EQ(r.get("ref"), "abc");
  EXPECT_FALSE(r.has("ddl_enabled"));
  ASSERT_TRUE(start());
  r = lastStart();
  EXPECT_FALSE(r.has("extra"));
  EXPECT_FALSE(r.has("ref"));
  EXPECT_EQ(r.get("ddl_enabled"), "true") << "the links handler takes deferred deep links";
  // The deferred link has its own timeout of 60 seconds, separate from the 10 given to the links
  // handler.
  EXPECT_EQ(r.get("ddl_to"), "60");
  EXPECT_TRUE(heard().empty()) << "a short link is not presented when it is set";
}

// Deferred deep links: the handler hears the answer's link, or nullopt.
class DeferredLinkTest : public StartTest {
 protected:
  // Counts each call but passes on only the first, because setting the promise twice would throw.
  // The count is raised before the promise is set, so a test that has received the link sees at
  // least one call.
  void registerHandler() {
    ZpID::ddlHandler([this](std::optional<std::string> link) {
      calls_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!promiseSet_) {
        promiseSet_ = true;
        firstCallAt_ = platform::current().clock->now();
        link_.set_value(std::move(link));
      }
    });
  }
  // Use it once per test, since a promise hands out its future only once. The 5 seconds are real
  // time; the default 60-second timeout passes in about 0.3 seconds of it.
  std::optional<std::string> awaitLink() {
    auto future = link_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }

  // Platform time of the handler's first call.
  double firstCallAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstCallAt_;
  }

  // Atomic because tests read it without taking the mutex.
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  // Guarded by the mutex, like firstCallAt_, and set before the promise so that later calls leave
  // both alone.
  bool promiseSet_ = false;
  double firstCallAt_ = 0;
  std::promise<std::optional<std::string>> link_;
};

TEST_F(DeferredLinkTest, AnswerWithLinkReachesTheHandler) {
  registerHandler();
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"ddl", "app://promo"}}); });
  ASSERT_TRUE(start());
  EXPECT_EQ(awaitLink(), "app://promo");
  // The timeout finds no handler left.
  platform::current().clock->sleepFor(61);
  // Lets a timeout task that is already queued run, so that a second call would show in the count.
  drainQueues();
  EXPECT_EQ(calls_.load(), 1);
}

// The fixture's "ok" answer has no "ddl", and an answer without a link is a result too: the
// handler hears nullopt and is used up.
TEST_F(DeferredLinkTest, AnswerWithoutLinkGivesNullAtOnce) {
  registerHandler();
  ASSERT_TRUE(start());
  EXPECT_EQ(awaitLink(), std::nullopt);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(DeferredLinkTest, LinksHandlerTakesTheLinkAndTheTimeoutGivesNull) {
  std::promise<NuvariLinkParams> presented;
  auto presentedFuture = presented.get_future();
  NuvariLinksUtils::instance().setNuvariLink(
      std::nullopt, [&presented](const NuvariLinkParams& p) { presented.set_value(p); }, 10);
  // Both receivers are registered. The links handler gets the deferred link, and this one hears
  // only the null of its timeout.
  registerHandler();
  setStartAnswer([](const RecordedRequest&) {
    return Value(Map{{"status", "ok"}, {"ddl", "app://promo"}, {"deferred_passthrough", "pt"}});
  });
  ASSERT_TRUE(start());
  ASSERT_EQ(presentedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  NuvariLinkParams p = presentedFuture.get();
  EXPECT_EQ(p.getDeepLink(), "app://promo");
  EXPECT_EQ(p.getPassthrough(), "pt");
  EXPECT_TRUE(p.isDeferred());
  // A deferred link comes as separate answer fields and not as an opened link, so there is no URL
  // to report.
  EXPECT_FALSE(p.url());
  EXPECT_EQ(awaitLink(), std::nullopt);  // after 60 s of platform time
}

TEST_F(DeferredLinkTest, NoAnswerLeavesTheHandlerForTheTimeout) {
  registerHandler();
  ASSERT_EQ(ZpID::setDDLTimeout(4), 60);  // below the 5-second floor: unchanged
  ASSERT_EQ(ZpID::setDDLTimeout(20), 20);
  setStartAnswer([](const RecordedRequest&) { return std::optional<Value>(); });
  // Taken before the start is sent, so the difference checked at the end covers the whole
  // 20-second timeout.
  const double sentAt = platform::current().clock->now();
  EXPECT_FALSE(start());
  EXPECT_EQ(awaitLink(), std::nullopt);
  // The null comes from the timeout, not from the failed exchange.
  EXPECT_GE(firstCallAt() - sentAt, 20.0);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(DeferredLinkTest, LaunchOpenedByDeepLinkGetsNoDeferredLink) {
  // Has to come before the start. The answer below does offer a link, so the null shows that it
  // was withheld.
  NuvariLinksUtils::instance().appOpenedWithDeepLink();
  registerHandler();
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"ddl", "app://promo"}}); });
  ASSERT_TRUE(start());
  EXPECT_EQ(awaitLink(), std::nullopt);
}

TEST_F(DeferredLinkTest, LateAnswerSkipsTheLinksHandler) {
  // Atomic because the handler may run on another thread.
  std::atomic<bool> presented{false};
  NuvariLinksUtils::instance().setNuvariLink(
      std::nullopt, [&presented](const NuvariLinkParams&) { presented = true; }, 10);
  registerHandler();
  setStartAnswer([](const RecordedRequest&) { return Value(Map{{"status", "ok"}, {"ddl", "app://late"}}); });
  SessionStartRecord rec = record();
  rec.timestamp -= 60;  // made a minute before it is sent
  ASSERT_TRUE(start(rec));
  // The record's age only rules out the links handler; the deferred-link handler still gets the
  // link itself and not null.
  EXPECT_EQ(awaitLink(), "app://late");
  EXPECT_FALSE(presented.load());
}

}  // namespace
}  // namespace nuvari::testing
