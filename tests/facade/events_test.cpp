// Events, revenue, user and privacy calls: what each queues (arguments,
// names, sequence numbers), and that calls which cannot apply (before a
// session, empty names, odd argument lists, stopped tracking) queue nothing
// and never crash.
#include <gtest/gtest.h>

#include <functional>

#include "facade/facade_fixture.h"
#include "nuvari_service/client.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_gdpr_event.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"

namespace nuvari::testing {
namespace {

// Makes the facade's calls on a simulated phone whose clock stands still and reads back the
// records they queue, as the delivery engine is held. A test normally calls start(), makes the
// calls under test and then reads queued(), where the session record comes first, or
// queuedEvents(), which leaves that record out. A parameterized table runs calls that must be
// ignored both before and after a session exists. The end of a session is checked by a second
// fixture that lets delivery run against a local service process. The facade's state is static: it
// builds up within a test and is reset by the base fixture between tests.
class EventsTest : public FacadeFixture {
 protected:
  // The session record must be the only one, because later tests count on it being item 0 of
  // queued(), with their own records from item 1 on.
  void start() {
    Nuvari::startSession(kKey, kSecret);
    ASSERT_EQ(queued().size(), 1u);
  }
  // The arguments of the only event queued, parsed.
  Value onlyArguments() {
    // This helper returns a value, so it uses EXPECT and not ASSERT, which needs a void function.
    // With no event, or with arguments that do not parse, the result is a null Value.
    const auto events = queuedEvents();
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return Value();
    return parseJson(events[0]->arguments()).value_or(Value());
  }
  static std::optional<Value> parseJson(const std::string& text) { return parseJsonDocument(text); }
};

TEST_F(EventsTest, PlainEventCarriesOnlyTheRevenueFlag) {
  start();
  Nuvari::event("plain");
  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "plain");
  // Compared as exact text, so an extra key, a different order or added whitespace would fail here
  // too.
  EXPECT_EQ(events[0]->arguments(), R"({"is_revenue_event":false})");
  EXPECT_EQ(events[0]->key(), kKey);
}

TEST_F(EventsTest, AttributesAreKeptAndTheFlagAdded) {
  start();
  Nuvari::event("level", Map{{"level", 3}, {"name", "forest"}});
  // The app's attributes keep the order they were given in, and the flag goes behind them.
  EXPECT_EQ(queuedEvents().at(0)->arguments(), R"({"level":3,"name":"forest","is_revenue_event":false})");
}

TEST_F(EventsTest, GivenRevenueFlagIsNotChanged) {
  start();
  Nuvari::event("x", Map{{"is_revenue_event", false}, {"a", 1}});
  // The order matters here: removing the given flag and adding it again would put it behind "a".
  EXPECT_EQ(queuedEvents().at(0)->arguments(), R"({"is_revenue_event":false,"a":1})");
}

TEST_F(EventsTest, RevenueSetsCurrencyAmountAndFlag) {
  start();
  Nuvari::revenue("EUR", 4.99);
  const Value args = onlyArguments();
  EXPECT_EQ(queuedEvents().at(0)->name(), "__iap__");
  EXPECT_EQ(args.get("pcc")->stringOr(""), "EUR");
  EXPECT_DOUBLE_EQ(args.get("r")->doubleValue(), 4.99);
  EXPECT_TRUE(args.get("is_revenue_event")->boolValue());
}

TEST_F(EventsTest, RevenueWithoutCurrencySendsNull) {
  start();
  Nuvari::revenue("", 1.0);
  const Value args = onlyArguments();
  // The key has to be present with a null value, not left out. The pointer is checked first
  // because the next line dereferences it.
  ASSERT_NE(args.get("pcc"), nullptr);
  EXPECT_TRUE(args.get("pcc")->isNull());
}

TEST_F(EventsTest, CustomRevenueAttributesCannotOverrideTheAmount) {
  start();
  // "r" and "pcc" clash with the keys the call fills itself, so 100 and "XXX" lose to 1.99 and
  // "USD". "pack" clashes with nothing and passes through.
  Nuvari::customRevenue("gems", "USD", 1.99, Map{{"r", 100}, {"pack", "big"}, {"pcc", "XXX"}});
  const Value args = onlyArguments();
  EXPECT_EQ(queuedEvents().at(0)->name(), "gems");
  EXPECT_DOUBLE_EQ(args.get("r")->doubleValue(), 1.99);
  EXPECT_EQ(args.get("pcc")->stringOr(""), "USD");
  EXPECT_EQ(args.get("pack")->stringOr(""), "big");
}

TEST_F(EventsTest, ProductRevenueCarriesTheProductKeys) {
  start();
  // Four pieces at 2.5 make the 10.0 passed as the amount. The empty third text is the product's
  // name, which is sent as null under "pn", just as an empty currency is under "pcc".
  Nuvari::revenue("EUR", 10.0, "sku-1", "", "potions", 4, 2.5);
  const Value args = onlyArguments();
  EXPECT_EQ(args.get("pk")->stringOr(""), "sku-1");
  EXPECT_TRUE(args.get("pn")->isNull());
  EXPECT_EQ(args.get("pc")->stringOr(""), "potions");
  EXPECT_EQ(args.get("pq")->integerValue(), 4);
  EXPECT_DOUBLE_EQ(args.get("pp")->doubleValue(), 2.5);
}

TEST_F(EventsTest, PairsAndFlatListsBuildTheSameAttributes) {
  start();
  // "a" comes twice: the later 3 replaces the 1 but stays in the first place, so the text begins
  // with "a":3.
  Nuvari::eventWithArgs("pairs", {{"a", 1}, {"b", "two"}, {"a", 3}});
  Nuvari::eventWithArgs("flat", List{"a", 1, "b", "two", "a", 3});
  // The list has seven items, an odd number, yet it is accepted: only the four before the null
  // count, and they form two pairs. "c" and 4 are dropped.
  Nuvari::eventWithArgs("ends", List{"a", 3, "b", "two", Value(), "c", 4});
  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->arguments(), R"({"a":3,"b":"two","is_revenue_event":false})");
  EXPECT_EQ(events[1]->arguments(), events[0]->arguments());
  EXPECT_EQ(events[2]->arguments(), events[0]->arguments()) << "the list ends at its first null";
  // Only events take sequence numbers. The session record queued by start() uses none, so the
  // third event is number 3.
  EXPECT_EQ(events[2]->sequence(), 3u);
}

TEST_F(EventsTest, GenderAndAge) {
  start();
  // Eight calls leave three events. "M" is accepted and lowercased, while "male" and "x" are
  // refused. For ages, the text "42" becomes the number 42, 99 is taken, and 0, 100 and a map are
  // refused.
  Nuvari::setGender("M");
  Nuvari::setGender("male");
  Nuvari::setGender("x");
  Nuvari::setAge("42");
  Nuvari::setAge(0);
  Nuvari::setAge(100);
  Nuvari::setAge(99);
  Nuvari::setAge(Value(Map{}));
  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->name(), "__gender__");
  EXPECT_EQ(events[0]->arguments(), R"({"value":"m","is_revenue_event":false})");
  EXPECT_EQ(events[1]->name(), "__age__");
  EXPECT_EQ(events[1]->arguments(), R"({"value":42,"is_revenue_event":false})");
  EXPECT_EQ(events[2]->arguments(), R"({"value":99,"is_revenue_event":false})");
}

TEST_F(EventsTest, ConsentAndCustomUserIdRecords) {
  Nuvari::trackingOptIn();  // no queue yet: nothing
  start();
  Nuvari::trackingOptIn();
  Nuvari::trackingUnder13();
  Nuvari::setDeviceCustomUserId("");
  Nuvari::setDeviceCustomUserId("player-1");
  const auto items = queued();
  // The session, the opt-in, the under-13 record and the "player-1" record make four. The opt-in
  // before start() and the empty user id add nothing.
  ASSERT_EQ(items.size(), 4u);
  // queued() returns base pointers. The cast gives null for a record of another type, so both are
  // asserted before op() is called.
  auto consent = std::dynamic_pointer_cast<ZPGDPREvent>(items[1]);
  auto under13 = std::dynamic_pointer_cast<ZPGDPREvent>(items[2]);
  ASSERT_TRUE(consent && under13);
  EXPECT_EQ(consent->op(), "consent");
  EXPECT_EQ(under13->op(), "under_13");
  EXPECT_TRUE(std::dynamic_pointer_cast<ZPCustomUserIdEvent>(items[3]));
  EXPECT_EQ(ZpUtils::getCustomUserId().value_or(""), "player-1");
  Nuvari::unsetCustomUserId();
  // The fallback "unset?" would show up if no value were stored. Getting "" means that unsetting
  // stores an empty text and does not remove the entry.
  EXPECT_EQ(ZpUtils::getCustomUserId().value_or("unset?"), "");
}

TEST_F(EventsTest, GlobalPropertiesAndDataSharing) {
  // No session is started in this test: these settings and properties work without one.
  EXPECT_FALSE(Nuvari::getLimitDataSharing());
  Nuvari::limitDataSharing(true);
  EXPECT_TRUE(Nuvari::getLimitDataSharing());

  EXPECT_FALSE(Nuvari::setGlobalProperty("", "v", true));
  EXPECT_TRUE(Nuvari::setGlobalProperty("plan", "gold", false));
  EXPECT_TRUE(Nuvari::setGlobalProperty("plan", "silver", false));  // kept, still true
  EXPECT_EQ(Nuvari::getGlobalProperties().find("plan")->stringOr(""), "gold");
  // A key of 250 characters is cut to its first 200, not refused, so it has to be looked up by the
  // shortened form.
  EXPECT_TRUE(Nuvari::setGlobalProperty(std::string(250, 'k'), "v", true));
  EXPECT_TRUE(Nuvari::getGlobalProperties().contains(std::string(200, 'k')));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Nuvari::setGlobalProperty("k" + std::to_string(i), "v", true));
  // "plan", the shortened key and k0 to k2 make five properties, which is the limit, so another
  // new key is refused.
  EXPECT_FALSE(Nuvari::setGlobalProperty("sixth", "v", true));
  Nuvari::unsetGlobalProperty("plan");
  Nuvari::unsetGlobalProperty("");
  // Removing "plan" leaves 5 - 1 = 4; removing an empty key changes nothing.
  EXPECT_EQ(Nuvari::getGlobalProperties().size(), 4u);
  Nuvari::clearGlobalProperties();
  EXPECT_TRUE(Nuvari::getGlobalProperties().empty());
}

TEST_F(EventsTest, BatchSettingsBeforeStartAreOnlyStored) {
  Nuvari::setBatchesEvents(true);
  Nuvari::setBatchInterval(12);
  Nuvari::setBufferLimit(5);
  Nuvari::sendAllBatches();
  EXPECT_TRUE(Nuvari::batchesEvents());
  EXPECT_EQ(Nuvari::batchInterval(), 12);
  start();
  Nuvari::sendAllBatches();
  const auto items = queued();
  // The session record and one flush. The flush asked for before start() had no queue to go to,
  // and the stored settings queue nothing when the session starts.
  ASSERT_EQ(items.size(), 2u);
  auto word = std::dynamic_pointer_cast<ControlWord>(items[1]);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->word, "flush");
}

// Calls that cannot apply: each leaves the queue as it was.
struct IgnoredCall {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  // When true, tracking is stopped between the session start and the second call, so the stop is
  // the reason why that call queues nothing.
  bool stopTracking;
  // Runs twice in each test, so it must not depend on running only once.
  std::function<void()> call;
};

class IgnoredCallTest : public EventsTest, public ::testing::WithParamInterface<IgnoredCall> {};

TEST_P(IgnoredCallTest, QueuesNothing) {
  // Before any session: no queue at all, nothing breaks.
  GetParam().call();
  // The queue is created by the session start; an ignored call must not create it.
  EXPECT_FALSE(SessionContext::shared().eventQueue());
  start();
  // Stopping has to follow start(): while tracking is stopped no session starts, and the check
  // inside start() would fail.
  if (GetParam().stopTracking) Nuvari::stopAllTracking();
  GetParam().call();
  EXPECT_EQ(queued().size(), 1u);
}

// The list cases fail in different ways. {"a"} has a key without a value. {"a", 1, "b", null, "c"}
// has three items before its null, so "b" lacks a value and the whole call is dropped, the
// complete pair "a", 1 included. {1, 2} is even, but its key is not text.
INSTANTIATE_TEST_SUITE_P(
    Calls, IgnoredCallTest,
    ::testing::Values(
        IgnoredCall{"EmptyName", false, [] { Nuvari::event(""); }},
        IgnoredCall{"EmptyNameWithArgs", false, [] { Nuvari::event("", Map{{"a", 1}}); }},
        IgnoredCall{"EmptyRevenueName", false, [] { Nuvari::customRevenue("", "EUR", 1); }},
        IgnoredCall{"OddList", false, [] { Nuvari::eventWithArgs("x", List{"a"}); }},
        IgnoredCall{"OddListBeforeNull", false, [] { Nuvari::eventWithArgs("x", List{"a", 1, "b", Value(), "c"}); }},
        IgnoredCall{"KeyNotText", false, [] { Nuvari::eventWithArgs("x", List{1, 2}); }},
        IgnoredCall{"StoppedEvent", true, [] { Nuvari::event("x"); }},
        IgnoredCall{"StoppedRevenue", true, [] { Nuvari::revenue("EUR", 1); }},
        IgnoredCall{"StoppedCustomUserId", true, [] { Nuvari::setDeviceCustomUserId("u"); }},
        IgnoredCall{"StoppedFlush", true, [] { Nuvari::sendAllBatches(); }},
        IgnoredCall{"StoppedBatching", true, [] { Nuvari::setBatchesEvents(true); }},
        IgnoredCall{"StoppedGender", true, [] { Nuvari::setGender("f"); }}),
    [](const ::testing::TestParamInfo<IgnoredCall>& p) { return std::string(p.param.name); });

// endSession needs the running delivery threads, so its stop check is seen
// only against the stand-in service.
class RunningEventsTest : public FacadeFixture {
 protected:
  // Set in the constructor because launch() reads it during the base SetUp(); a later change would
  // find the infrastructure already held.
  RunningEventsTest() { holdInfrastructure_ = false; }
  // One service process serves the whole suite, and SetUp() clears what it has recorded before
  // each test. It is given the same key and secret that the tests start sessions with.
  static void SetUpTestSuite() {
    service::ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.accounts = {{kKey, kSecret, false}};
    service_ = std::make_unique<service::ServiceProcess>(settings);
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    // The base SetUp() points the API at a closed port, so the service's addresses must be set
    // after it or they would be overwritten.
    FacadeFixture::SetUp();
    ASSERT_TRUE(service_->running()) << service_->error();
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(setApiBaseUrls(service_->mainBase(), service_->alternateBase()));
  }
  static inline std::unique_ptr<service::ServiceProcess> service_;
};

TEST_F(RunningEventsTest, EndSessionWhileTrackingIsStoppedSendsNothing) {
  Nuvari::startSession(kKey, kSecret);
  ASSERT_EQ(service_->waitForRequests("start", 1).size(), 1u);
  Nuvari::endSession();  // with tracking on, it is reported
  ASSERT_EQ(service_->waitForEvents(1, "end_session").size(), 1u);

  Nuvari::stopAllTracking();
  Nuvari::endSession();
  Nuvari::resumeAllTracking();
  // Reports travel in order: once the marker is in, a stopped end would be too.
  Nuvari::event("marker");
  ASSERT_EQ(service_->waitForEvents(1, "marker").size(), 1u);
  // Still the one report from before the stop. events() does not need to wait here, as the marker
  // queued later has already arrived.
  EXPECT_EQ(service_->events("end_session").size(), 1u);
}

TEST_F(EventsTest, CallsBeforeStartLeaveNoTrace) {
  Nuvari::event("early");
  Nuvari::revenue("EUR", 1);
  Nuvari::endSession();
  Nuvari::applicationDidBecomeActive();
  Nuvari::applicationDidEnterBackground();
  EXPECT_FALSE(Nuvari::sessionStarted());
  EXPECT_EQ(Nuvari::sessionDuration(), 0.0);
  EXPECT_EQ(Nuvari::sessionID(), "");
  start();
  // The life cycle calls made before the session must leave nothing behind either, or the first
  // session would open with events that do not belong to it.
  EXPECT_TRUE(queuedEvents().empty()) << "nothing reported early is kept for later";
}

}  // namespace
}  // namespace nuvari::testing
