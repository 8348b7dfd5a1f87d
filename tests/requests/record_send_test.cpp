// The records' send over real HTTP to the stand-in measurement service:
// outcomes for accepted, refused and unusable answers, the size limit, the
// batch in both forms as the service decodes it, consent, custom user id
// and the session start.
#include <gtest/gtest.h>

#include <functional>

#include "nuvari_service/client.h"
#include "requests/record_test_support.h"
#include "requests/zp_batch_event.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using nlohmann::json;
using record_testing::RecordTest;

constexpr const char* kKey = "rec-key";
constexpr const char* kSecret = "rec-secret";

class RecordSendTest : public RecordTest {
 protected:
  // A fast clock: the start request's own pauses take milliseconds.
  explicit RecordSendTest(double timeScale = 200) : RecordTest(timeScale) {}

  // One service for the suite (stopping one takes a while); each test
  // starts from a reset service, and a test that stops it makes a new one.
  static void SetUpTestSuite() { startService(); }
  static void TearDownTestSuite() { service_.reset(); }
  static void startService() {
    service::ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.accounts = {{kKey, kSecret, false}};
    service_ = std::make_unique<service::ServiceProcess>(settings);
  }

  void SetUp() override {
    RecordTest::SetUp();
    if (!service_ || !service_->running()) startService();
    ASSERT_TRUE(service_->running()) << service_->error();
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(setApiBaseUrls(service_->mainBase(), service_->alternateBase()));
    ZPDB::initWithKey(kKey, kSecret);
  }
  static std::shared_ptr<ZPEvent> makeEvent(const std::string& name, const std::string& args = "{\"v\":\"1\"}") {
    return std::make_shared<ZPEvent>(kKey, kSecret,
                                     Map{{"sessionId", "S-1"}, {"name", name}, {"arguments", args}, {"sequence", 1}});
  }
  json requestsTo(const std::string& endpoint) { return service_->requests(endpoint); }

  static inline std::unique_ptr<service::ServiceProcess> service_;
};

TEST_F(RecordSendTest, EventOutcomesFollowTheAnswer) {
  auto first = makeEvent("first");
  first->setEventIndex(0);
  ASSERT_EQ(first->send(), kSendAccepted);
  EXPECT_EQ(first->sent(), kSendAccepted);
  json events = service_->events("first");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_index"], "0");
  json recorded = requestsTo("event");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back()["verdict"], "accepted");
  EXPECT_FALSE(recorded.back()["query"]["k"].get<std::string>().empty());  // the canonical key went along
  EXPECT_FALSE(recorded.back()["query"]["u"].get<std::string>().empty());

  struct Case {
    const char* label;
    json script;
    int32_t outcome;
  };
  const Case cases[] = {
      {"refused", json{{"fields", {{"status", "error"}}}}, kSendRefused},
      {"refused with a client error", json{{"http_status", 422}, {"fields", {{"status", "error"}}}}, kSendRefused},
      {"server error page", json{{"http_status", 500}, {"action", "garbage"}}, kSendRetry},
      {"server error with a readable error body", json{{"http_status", 500}, {"fields", {{"status", "error"}}}},
       kSendRetry},
      {"server error saying ok", json{{"http_status", 503}}, kSendAccepted},
      // The transport may repeat a request whose kept-alive connection died.
      {"dropped connection", json{{"action", "drop"}, {"times", 3}}, kSendRetry},
      {"garbage", json{{"action", "garbage"}}, kSendRetry},
      {"truncated", json{{"action", "truncate"}}, kSendRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(service_->script("event", c.script));
    auto event = makeEvent(c.label);
    EXPECT_EQ(event->send(), c.outcome);
    EXPECT_EQ(event->sent(), c.outcome);
  }
  // After the scripted answers the service accepts again.
  service_->reset();
  EXPECT_EQ(makeEvent("again")->send(), kSendAccepted);
}

TEST_F(RecordSendTest, ArgumentsOverTheLimitAreDroppedWithoutARequest) {
  // {"v":"x...x"}: the quotes, braces and colon encode to 22 characters.
  auto argsOfEncodedLength = [](size_t n) { return "{\"v\":\"" + std::string(n - 22, 'x') + "\"}"; };
  auto fits = makeEvent("fits", argsOfEncodedLength(20000));
  ASSERT_EQ(ZpUtils::createUrlencode(fits->arguments()).size(), 20000u);
  auto over = makeEvent("over", argsOfEncodedLength(20001));
  EXPECT_EQ(over->send(), kSendRefused);
  EXPECT_TRUE(service_->events("over").empty());
  const size_t before = requestsTo("event").size();
  EXPECT_EQ(fits->send(), kSendAccepted);
  EXPECT_EQ(requestsTo("event").size(), before + 1);
}

TEST_F(RecordSendTest, BatchMembersArriveInBothForms) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "compressed");
    ZPBatchEvent batch(kKey, kSecret,
                       Map{{"sessionId", "S-1"}, {"delta", 1.0}, {"name", "__batchevent__"}, {"arguments", "{}"}});
    batch.setNoCompression(plain);
    const std::string prefix = plain ? "plain_" : "packed_";
    for (int i = 0; i < 3; ++i) {
      auto e = makeEvent(prefix + std::to_string(i), "{\"i\":\"" + std::to_string(i) + "\"}");
      ASSERT_TRUE(batch.addEvent(e));
    }
    ASSERT_EQ(batch.send(), kSendAccepted);
    for (int i = 0; i < 3; ++i) {
      json got = service_->events(prefix + std::to_string(i));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0]["in_batch"].get<bool>());
      EXPECT_EQ(got[0]["batch_position"], i);
    }
    EXPECT_EQ(requestsTo("event").back()["prefix"], "alt");
  }
  ZPBatchEvent refused(kKey, kSecret,
                       Map{{"sessionId", "S-1"}, {"name", "__batchevent__"}, {"arguments", "{}"}});
  ASSERT_TRUE(refused.addEvent(makeEvent("r")));
  ASSERT_TRUE(service_->script("event", json{{"fields", {{"status", "error"}}}}));
  EXPECT_EQ(refused.send(), kSendRefused);
}

TEST_F(RecordSendTest, ConsentAndCustomUserIdReachTheirEndpoints) {
  ZPGDPREvent consent(kKey, kSecret, "consent");
  ASSERT_EQ(consent.send(), kSendAccepted);
  json gdpr = requestsTo("opengdpr");
  ASSERT_EQ(gdpr.size(), 1u);
  EXPECT_EQ(gdpr[0]["prefix"], "alt");
  EXPECT_EQ(gdpr[0]["query"]["op"], "consent");

  ZpUtils::setCustomUserId("app-user-1");
  ZPCustomUserIdEvent custom(kKey, kSecret);
  ZpUtils::setCustomUserId("app-user-2");
  ASSERT_EQ(custom.send(), kSendAccepted);
  json set = requestsTo("set_device_for_custom_id");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["query"]["custom_user_id"], "app-user-2");

  ASSERT_TRUE(service_->script("opengdpr", json{{"fields", {{"status", "error"}}}}));
  EXPECT_EQ(ZPGDPREvent(kKey, kSecret, "under_13").send(), kSendRefused);
}

TEST_F(RecordSendTest, SessionStartIsAcceptedAndSetsThePurchaseSwitches) {
  recordEnvironment().allowAutoIAPComplete = [] { return true; };
  ZpStore::setAutoTrackingPurchases(false);
  ZPSession session(kKey, kSecret);
  ASSERT_EQ(session.send(), kSendAccepted);
  EXPECT_EQ(session.sent(), kSendAccepted);
  json starts = requestsTo("start");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back()["query"]["s"], *session.sessionId());
  EXPECT_TRUE(ZpStore::autoTrackingPurchases());
}

TEST_F(RecordSendTest, SessionStartAfterServerErrorsIsRetried) {
  // Three server errors with a readable error body: each is no answer, and
  // the fourth attempt is accepted.
  ASSERT_TRUE(service_->script("start", json{{"http_status", 500}, {"fields", {{"status", "error"}}}, {"times", 3}}));
  ZPSession session(kKey, kSecret);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(session.send(), kSendRetry) << i;
  EXPECT_EQ(session.send(), kSendAccepted);
  EXPECT_EQ(requestsTo("start").size(), 4u);
  // A refusal with a client error code stays a refusal.
  ASSERT_TRUE(service_->script("start", json{{"http_status", 400}, {"fields", {{"status", "error"}}}}));
  EXPECT_EQ(ZPSession(kKey, kSecret).send(), kSendRefused);
}

TEST_F(RecordSendTest, NoServiceMeansRetryLater) {
  ASSERT_TRUE(service_->stop());
  EXPECT_EQ(makeEvent("nobody")->send(), kSendRetry);
  EXPECT_EQ(ZPGDPREvent(kKey, kSecret, "consent").send(), kSendRetry);
  EXPECT_EQ(ZPCustomUserIdEvent(kKey, kSecret).send(), kSendRetry);
  EXPECT_EQ(ZPSession(kKey, kSecret).send(), kSendRetry);
}

// A frozen clock, which moves only when a test advances it.
class PreparedSendTest : public RecordSendTest {
 protected:
  PreparedSendTest() : RecordSendTest(0) {}
};

TEST_F(PreparedSendTest, AKeptRequestGoesOnlyWhileWhatItCarriesIsCurrent) {
  auto first = makeEvent("first");
  EXPECT_FALSE(first->prepareSend());  // no device key yet: nothing is built, nothing blocks
  ASSERT_EQ(first->send(), kSendAccepted);

  struct Case {
    const char* label;
    std::function<void()> change;  // between the preparing and the send
    bool keptCurrent;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"an event index counted", [] { ZpUtils::getEventIndex(); }, true},
      {"the custom user id set", [] { ZpUtils::setCustomUserId("later-user"); }, false},
      {"a second passed", [] { platform::current().clock->advance(1.0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = makeEvent(c.label);
    ASSERT_TRUE(event->prepareSend());
    c.change();
    EXPECT_EQ(event->hasCurrentPreparedSend(), c.keptCurrent);
    ASSERT_EQ(event->send(), kSendAccepted);
    EXPECT_FALSE(event->hasCurrentPreparedSend());  // it served that send only
    // What went is what held at the send.
    const json sent = requestsTo("event").back();
    EXPECT_EQ(sent["verdict"], "accepted");
    EXPECT_EQ(sent["query"]["n"], c.label);
    EXPECT_EQ(sent["query"]["lag"], formatTwoDecimals(event->lag()));
    EXPECT_EQ(sent["query"].value("custom_user_id", ""), ZpUtils::getCustomUserId().value_or(""));
  }

  // The API thread's use: the next event is built while one travels.
  auto travelling = makeEvent("travelling");
  auto next = makeEvent("next");
  int runs = 0;
  bool built = false;
  ASSERT_EQ(travelling->sendWhileWaiting([&] {
    ++runs;
    built = next->prepareSend();
  }),
            kSendAccepted);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(built);
  EXPECT_TRUE(next->hasCurrentPreparedSend());
  ASSERT_EQ(next->send(), kSendAccepted);
  EXPECT_EQ(service_->events("next").size(), 1u);
}

}  // namespace
}  // namespace nuvari
