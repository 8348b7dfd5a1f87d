// Wire parameters of the request records, built without sending: what each
// record sends, in which order, and what it leaves out; the captured
// payload; retry counts; the session answer rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "requests/record_test_support.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "skan/skan_manager.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using record_testing::kAlternateBase;
using record_testing::kAppName;
using record_testing::kAppVersion;
using record_testing::kSdkVersion;
using record_testing::kStart;
using record_testing::kVendorId;
using record_testing::RecordTest;

// The delta of 12.345 has a third decimal on purpose for the two-decimal wire form, and the
// sequence of 42 is a number that must arrive as text.
Map eventMap(const std::string& name = "purchase", const std::string& args = "{\"price\":\"1.5\"}") {
  return Map{{"sessionId", "S-1"}, {"delta", 12.345}, {"name", name}, {"arguments", args}, {"sequence", 42}};
}

// Keys in `keys` keep the relative order of `expected` (others may sit between).
void expectInOrder(const std::vector<std::string>& keys, const std::vector<std::string>& expected) {
  // Position just after the last match. Searching from there makes a key that exists only earlier
  // in the list count as missing: with keys a, b, c and expected b, a, the search for "a" starts
  // at c and fails.
  size_t at = 0;
  for (const std::string& want : expected) {
    auto found = std::find(keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end(), want);
    // A failed ASSERT leaves this helper only; the calling test goes on with its own checks.
    ASSERT_NE(found, keys.end()) << "missing or out of order: " << want;
    at = static_cast<size_t>(found - keys.begin()) + 1;
  }
}

using RecordWireTest = RecordTest;

// One event with a user id, an event index and a moved clock, so that the optional parameters
// appear beside the fixed ones. Values the test does not set come from the fixture's app and
// device.
TEST_F(RecordWireTest, EventSendsItsParametersInOrder) {
  ZpUtils::setCustomUserId("user-7");
  ZPEvent event("api-key", "api-secret", eventMap());
  event.setEventIndex(5);
  // The clock moves after the event is made and before the request is built; the 3.456 seconds
  // between become the lag "3.46".
  sandbox_->platform().clock->advance(3.456);
  auto request = event.buildRequest();
  ASSERT_TRUE(request);
  expectInOrder(keysOf(*request), {"a", "av", "i", "lag", "n", "e", "p", "rt", "s", "t", "seq", "sdk",
                                   "event_index", "custom_user_id", "global_properties",
                                   "skan_skadnetwork_enabled"});
  EXPECT_EQ(request->getKey("a"), "api-key");
  EXPECT_EQ(request->getKey("av"), kAppVersion);
  EXPECT_EQ(request->getKey("i"), "com.example.records");
  EXPECT_EQ(request->getKey("lag"), "3.46");
  EXPECT_EQ(request->getKey("n"), "purchase");
  EXPECT_EQ(request->getKey("e"), "{\"price\":\"1.5\"}");
  EXPECT_EQ(request->getKey("p"), "iOS");
  EXPECT_EQ(request->getKey("rt"), "plist");
  EXPECT_EQ(request->getKey("s"), "S-1");
  EXPECT_EQ(request->getKey("t"), "12.35");
  EXPECT_EQ(request->getKey("seq"), "42");
  EXPECT_EQ(request->getKey("sdk"), kSdkVersion);
  EXPECT_EQ(request->getKey("event_index"), "5");
  EXPECT_EQ(request->getKey("custom_user_id"), "user-7");
  EXPECT_EQ(request->getKey("global_properties"), "{}");
  // Conversion values are off: one "skan_" key and no other.
  EXPECT_EQ(request->getKey("skan_skadnetwork_enabled"), "false");
  // The rfind call with position 0 tests whether the key begins with "skan_", so an extra
  // conversion parameter of whatever name fails here.
  for (const auto& k : keysOf(*request)) {
    if (k.rfind("skan_", 0) == 0) {
      EXPECT_EQ(k, "skan_skadnetwork_enabled");
    }
  }
  // No data-sharing choice is stored and no retry count is set, so neither parameter is sent at
  // all, not even empty.
  EXPECT_FALSE(hasKey(*request, "data_sharing_options"));
  EXPECT_FALSE(hasKey(*request, "rc"));
  EXPECT_FALSE(hasKey(*request, "usesExtension"));
  EXPECT_EQ(request->getKey("idfv"), kVendorId);
  EXPECT_EQ(ZPEvent::endpointUrl(), std::string(kAlternateBase) + "event");
}

TEST_F(RecordWireTest, PayloadIsCapturedAtCreation) {
  // Both records are built into requests only after the last change, so a difference between them
  // can come only from what was captured when each was made.
  ZPEvent before("k", "s", eventMap());  // no choice stored, no properties
  ZpUtils::limitDataSharing(false);
  const Map globals{{"tier", "gold"}};
  ZpUtils::saveGlobalProperties(&globals);
  ZPEvent after("k", "s", eventMap());
  ZpUtils::limitDataSharing(true);  // later changes do not reach made records

  auto first = before.buildRequest();
  EXPECT_EQ(first->getKey("global_properties"), "{}");
  EXPECT_FALSE(hasKey(*first, "data_sharing_options"));
  // The second record was made while the choice was false, and that false is sent as such. It
  // differs from no choice, where the key is absent, and the later true does not show.
  auto second = after.buildRequest();
  EXPECT_EQ(second->getKey("global_properties"), "{\"tier\":\"gold\"}");
  EXPECT_EQ(second->getKey("data_sharing_options"), "{\"limit_data_sharing\":false}");
}

// Records made one after another on one thread share what they capture
// until something in it changes: each change reaches the very next record,
// and the text journaled and stored with a record is its payload's JSON.
TEST_F(RecordWireTest, EachChangeOfThePayloadReachesTheNextRecord) {
  // The config is kept in a local so that the last step can switch conversion values off through
  // the same object that was installed.
  auto config = NuvariConfig::create("k", "s");  // conversion values on
  ZpUtils::setNuvariConfig(config);
  // Gives null when the totals or the EUR entry are missing. The pointer leads into the payload
  // passed in, so it is used only while that payload lives.
  const auto totalOf = [](const Map& payload) -> const Value* {
    const Value* totals = payload.find("skan_total_revenue_by_currency");
    return totals && totals->map() ? totals->map()->find("EUR") : nullptr;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<bool(const Map&)> seen;
  };
  // The steps build on one another and their order matters. The last one looks for the revenue
  // totals to disappear, which means something only while conversion values were on until then.
  const std::vector<Step> steps = {
      {"global property",
       [] {
         const Map globals{{"tier", "gold"}};
         ZpUtils::saveGlobalProperties(&globals);
       },
       [](const Map& p) { return p.find("global_properties")->map()->contains("tier"); }},
      {"data-sharing choice", [] { ZpUtils::limitDataSharing(true); },
       [](const Map& p) { return p.contains("data_sharing_options"); }},
      {"revenue total", [] { SkanManager::addToTotalRevenue(2.5, std::string("EUR"), false); },
       [&](const Map& p) { return totalOf(p) != nullptr && totalOf(p)->doubleValue() == 2.5; }},
      {"conversion values off", [&] { config->setSkAdNetworkEnabled(false); },
       [](const Map& p) { return !p.contains("skan_total_revenue_by_currency"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ZPEvent before("k", "s", eventMap());
    // Made with nothing changed since the record before it, so the two may share one captured
    // payload; the change that follows must reach neither.
    ZPEvent same("k", "s", eventMap());
    step.change();
    ZPEvent after("k", "s", eventMap());
    ASSERT_TRUE(before.payload() && after.payload());
    // Checking that the change is not yet visible keeps a step from passing on state left by an
    // earlier one.
    EXPECT_FALSE(step.seen(*before.payload()));
    EXPECT_FALSE(step.seen(*same.payload()));
    EXPECT_TRUE(step.seen(*after.payload()));
    for (const ZPEvent* record : {&before, &after}) {
      // The text is compared with a fresh serialization of the record's own payload, so text kept
      // from before the change would fail for the later record.
      EXPECT_EQ(record->payloadText(), ZpUtils::dictionaryToJsonString(&*record->payload()));
    }
  }
  // The fixture's resetServices does not name SkanManager, so the revenue added here is cleared by
  // the test itself.
  SkanManager::resetForTesting();
}

TEST_F(RecordWireTest, RetryCountIsSentOnlyAboveThree) {
  struct Case {
    std::optional<int64_t> count;
    std::optional<std::string> rc;
  };
  // The edge lies between 3, still left out, and 4, the first count sent. No count and a count of
  // 0 look the same on the wire.
  const Case cases[] = {{std::nullopt, std::nullopt}, {0, std::nullopt}, {3, std::nullopt}, {4, "4"}, {17, "17"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count ? std::to_string(*c.count) : "none");
    ZPEvent event("k", "s", eventMap());
    event.setRetryCount(c.count);
    // An absent key reads as an empty optional, so one comparison covers both the value and the
    // absence.
    EXPECT_EQ(event.buildRequest()->getKey("rc"), c.rc);
    ZPGDPREvent consent("k", "s", "consent");
    consent.setRetryCount(c.count);
    EXPECT_EQ(consent.buildRequest()->getKey("rc"), c.rc);
    ZPCustomUserIdEvent custom("k", "s");
    custom.setRetryCount(c.count);
    EXPECT_EQ(custom.buildRequest()->getKey("rc"), c.rc);
  }
}

TEST_F(RecordWireTest, PreviousVendorIdIsSentOnlyWhenItDiffers) {
  // The stored id is compared with the device's present vendor id, and only a different one goes
  // along as "pidfv".
  NuvariUserDefaultsManager::setObject(Value("OLD-VENDOR-ID"), "pidfv");
  ZPEvent event("k", "s", eventMap());
  EXPECT_EQ(event.buildRequest()->getKey("pidfv"), "OLD-VENDOR-ID");
  EXPECT_EQ(event.buildRequest()->getKey("idfv"), kVendorId);
  // The same event is built again after the stored id changed. That "pidfv" now disappears shows
  // it is read while building, not captured at creation.
  NuvariUserDefaultsManager::setObject(Value(kVendorId), "pidfv");
  EXPECT_FALSE(hasKey(*event.buildRequest(), "pidfv"));
  EXPECT_EQ(event.buildRequest()->getKey("idfv"), kVendorId);
}

// Missing map entries must not make an event unusable: the texts fall back to "unknown" or "{}",
// the numbers to 0 and the time to the clock. The event index and retry count stay without a
// value, which differs from 0: an index of 0 is a real one.
TEST_F(RecordWireTest, EventFromAnEmptyMapTakesTheDefaults) {
  ZPEvent event("k", "s", Map{});
  EXPECT_EQ(event.sessionId(), "unknown");
  EXPECT_EQ(event.name(), "unknown");
  EXPECT_EQ(event.arguments(), "{}");
  EXPECT_DOUBLE_EQ(event.delta(), 0);
  EXPECT_EQ(event.sequence(), 0u);
  EXPECT_DOUBLE_EQ(event.timestamp(), kStart);
  EXPECT_EQ(event.rowId(), 0);
  EXPECT_EQ(event.sent(), 0);
  EXPECT_FALSE(event.eventIndex().has_value());
  EXPECT_FALSE(event.retryCount().has_value());
  EXPECT_TRUE(event.batchable());
  EXPECT_TRUE(event.writable());
  EXPECT_TRUE(event.deletable());
}

TEST_F(RecordWireTest, ConsentSendsOnlyItsOwnParametersToTheAlternateBase) {
  // Set so that the missing "custom_user_id" below shows that consent leaves it out, not that
  // there was none to send.
  ZpUtils::setCustomUserId("user-7");
  ZPGDPREvent consent("api-key", "api-secret", "under_13");
  consent.setEventIndex(8);
  auto request = consent.buildRequest();
  expectInOrder(keysOf(*request), {"op", "a", "i", "p", "rt", "sdk", "event_index", "global_properties"});
  EXPECT_EQ(request->getKey("op"), "under_13");
  EXPECT_EQ(request->getKey("event_index"), "8");
  for (const char* absent : {"av", "lag", "n", "s", "t", "seq", "idfv", "pidfv", "custom_user_id", "e"}) {
    EXPECT_FALSE(hasKey(*request, absent)) << absent;
  }
  EXPECT_EQ(ZPGDPREvent::endpointUrl(), std::string(kAlternateBase) + "opengdpr");
  // This does not mean that a batch takes the record: ZPBatchEvent::addEvent refuses consent
  // records.
  EXPECT_TRUE(consent.batchable());
}

TEST_F(RecordWireTest, CustomUserIdReadsTheIdAtSendingTime) {
  ZpUtils::setCustomUserId("first");
  ZPCustomUserIdEvent custom("api-key", "api-secret");
  // The id changes between making the record and building its request, so "first" on the wire
  // would mean it was captured too early.
  ZpUtils::setCustomUserId("second");
  auto request = custom.buildRequest();
  expectInOrder(keysOf(*request), {"a", "av", "i", "lag", "n", "p", "rt", "sdk", "custom_user_id"});
  EXPECT_EQ(request->getKey("custom_user_id"), "second");
  EXPECT_EQ(request->getKey("av"), kAppVersion);
  // Here "n" carries the app's name, while in an event it carries the event's name.
  EXPECT_EQ(request->getKey("n"), kAppName);
  for (const char* absent : {"s", "t", "seq", "op", "e"}) EXPECT_FALSE(hasKey(*request, absent)) << absent;
  // An id that reads as empty or null is left out; the request still goes.
  ZpUtils::setCustomUserId("NULL");
  // The same record is built once more; the upper-case "NULL" counts as no id, so the parameter
  // disappears.
  EXPECT_FALSE(hasKey(*custom.buildRequest(), "custom_user_id"));
  EXPECT_EQ(ZPCustomUserIdEvent::endpointUrl(), std::string(kAlternateBase) + "set_device_for_custom_id");
  EXPECT_FALSE(custom.batchable());
}

TEST_F(RecordWireTest, ReadBackRecordCountsItsLagFromFirstCreation) {
  ZPDB& db = ZPDB::initWithKey("k", "s");
  ZPEvent event("k", "s", eventMap());
  ASSERT_TRUE(event.writeToDatabase(db));
  // Drops the open database object, so the event below is read from storage and is not the one
  // still in memory. The old reference db is not used after this.
  ZPDB::resetForTesting();
  sandbox_->platform().clock->advance(50);
  auto events = ZPDB::initWithKey("k", "s").events();
  ASSERT_EQ(events.size(), 1u);
  // The 50 seconds were counted from the stored creation time; a record stamped anew on reading
  // would have a lag of 0.
  EXPECT_DOUBLE_EQ(events[0]->lag(), 50);
  EXPECT_EQ(events[0]->buildRequest()->getKey("lag"), "50.00");
  EXPECT_FALSE(events[0]->retryCount().has_value());
}

// An outcome of 1 needs both status "ok" and a result; either one alone gives 0, and no answer
// gives -1. Below 1 the two purchase switches keep their values.
TEST_F(RecordWireTest, SessionAnswerRules) {
  struct Case {
    const char* label;
    std::optional<Value> answer;
    bool allowAutoComplete;
    int32_t outcome;
    bool autoTracking;  // switch after the answer (starts true)
    bool firesRestored;
  };
  const Map result{{"x", 1}};
  // In the accepted cases auto tracking ends up on only if the app allows it and the answer does
  // not block it: allowed and blocked gives false, allowed with no block gives true, not allowed
  // gives false even with block false. Restored transactions follow "restored_iap", and a missing
  // one counts as false.
  const Case cases[] = {
      {"no answer", std::nullopt, true, -1, true, true},
      {"ok without result", Value(Map{{"status", "ok"}}), true, 0, true, true},
      {"error with result", Value(Map{{"status", "error"}, {"result", result}}), true, 0, true, true},
      {"allowed, blocked", Value(Map{{"status", "ok"}, {"result", result}, {"block_iapauto", true}}), true, 1, false,
       false},
      {"allowed, block missing", Value(Map{{"status", "ok"}, {"result", result}, {"restored_iap", true}}), true, 1,
       true, true},
      {"not allowed", Value(Map{{"status", "ok"}, {"result", result}, {"block_iapauto", false}}), false, 1, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both switches start on in each case, since an accepted answer may have turned them off in
    // the case before.
    ZpStore::setAutoTrackingPurchases(true);
    ZpStore::setFiresRestoredTransactions(true);
    // The function refers to this round's case and is replaced in the next round before it is
    // asked again.
    recordEnvironment().allowAutoIAPComplete = [&] { return c.allowAutoComplete; };
    EXPECT_EQ(ZPSession::judgeStartAnswer(c.answer), c.outcome);
    EXPECT_EQ(ZpStore::autoTrackingPurchases(), c.autoTracking);
    EXPECT_EQ(ZpStore::firesRestoredTransactions(), c.firesRestored);
  }
}

TEST_F(RecordWireTest, SessionHasANewUpperCaseIdAndStoringItClearsTheHeldLink) {
  ZPSession a("k", "s");
  ZPSession b("k", "s");
  // Stops the test before the id is dereferenced below.
  ASSERT_TRUE(a.sessionId().has_value());
  // The length is that of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.sessionId()->size(), 36u);
  EXPECT_NE(a.sessionId(), b.sessionId());
  // Only lower-case letters are ruled out; digits and hyphens pass.
  for (char ch : *a.sessionId()) EXPECT_FALSE(ch >= 'a' && ch <= 'z');
  EXPECT_FALSE(a.batchable());

  NuvariLinksUtils::instance().setNuvariLink("https://open.example/x", nullptr, 0);
  // Makes sure a link is held before the write; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_EQ(NuvariLinksUtils::instance().getNuvariLink(), "https://open.example/x");
  ASSERT_TRUE(a.writeToDatabase(ZPDB::initWithKey("k", "s")));
  EXPECT_FALSE(NuvariLinksUtils::instance().getNuvariLink().has_value());
}

}  // namespace
}  // namespace nuvari
