// The request builder end to end against the stand-in measurement service
// (a real nuvari-service child process on 127.0.0.1): what the service
// verified and recorded of each signed request, and how the builder decodes
// what it answered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "identity/device_facts.h"
#include "nuvari_service/client.h"
#include "platform/property_list.h"
#include "platform/simulated/simulated_device.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace nuvari {
namespace {

using nlohmann::json;
using Prefs = NuvariUserDefaultsManager;

constexpr const char* kKey = "req-key";
constexpr const char* kSecret = "req-s3cr3t";

// These resets clear state held outside any object, so a stored value, install id or base URL left
// by one test can't steer the next. The last one drops the base URLs, so each caller that wants to
// reach the service has to call pointAtService afterwards.
void resetState() {
  Prefs::resetForTesting();
  ZpUtils::resetPrefsForTesting();
  ZpUtils::resetForTesting();
  resetApiBaseUrlsForTesting();
}

class RequestServiceTest : public ::testing::Test {
 protected:
  // One service for the suite (starting and stopping one per test costs
  // time); each test starts from a reset service.
  static void SetUpTestSuite() { startService(); }
  static void TearDownTestSuite() { service_.reset(); }
  static void startService() {
    service::ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.accounts = {{kKey, kSecret, false}};
    service_ = std::make_unique<service::ServiceProcess>(settings);
  }

  // The order matters: resetState drops the base URLs, so pointAtService comes last, and it reads
  // them from whichever process is running by then. A fatal failure in here makes gtest skip the
  // test body.
  void SetUp() override {
    resetState();
    // A service that ended during an earlier test is replaced here, so one crash doesn't fail the
    // rest of the suite.
    if (!service_ || !service_->running()) startService();
    ASSERT_TRUE(service_->running()) << service_->error();
    ASSERT_TRUE(service_->reset());
    pointAtService();
  }
  void TearDown() override { resetState(); }

  static void pointAtService() { ASSERT_TRUE(setApiBaseUrls(service_->mainBase(), service_->alternateBase())); }
  // No slash is added, because an accepted base URL already ends in "/api/v1/".
  static std::string eventUrl() { return service_->mainBase() + "event"; }

  // A request the service accepts on its event endpoint.
  static NuvariHttpRequest eventRequest(const std::string& name, const char* secret = kSecret) {
    // setObject takes the value first and the parameter name second, so this line sets a=req-key.
    NuvariHttpRequest r(secret);
    r.setObject(kKey, "a");
    r.setObject(name, "n");
    return r;
  }

  // The only request the service recorded.
  static json onlyRecord() {
    // EXPECT_EQ doesn't stop the test, so an empty list has to be handled here: back() on an empty
    // array would be undefined. The empty object makes later lookups such as rec["verdict"] give
    // null, which fails the comparison instead of crashing.
    json all = service_->requests();
    EXPECT_EQ(all.size(), 1u) << all.dump(1);
    return all.empty() ? json::object() : all.back();
  }

  testing::Sandbox sandbox_;
  // Static because SetUpTestSuite runs without a fixture object and the process outlives the
  // single tests.
  static inline std::unique_ptr<service::ServiceProcess> service_;
};

TEST_F(RequestServiceTest, SignedQueryAndBodyAreAcceptedAsSent) {
  NuvariHttpRequest r = eventRequest("purchase");
  r.setObject("plist", "rt");
  // Each awkward character has a job: sent unescaped, the "&" would end the value, and the service
  // would see s=x and a second parameter y.
  r.setObject("x&y=z é", "s");
  // Invalid UTF-8 is replaced so the payload stays JSON the service can read.
  r.setObject("{\"r\":\"1.5\",\"bad\":\"\xff\"}", "e");
  r.setObject(R"({"gp":"1"})", "global_properties");
  // The scripted field is added to the usual answer, which is why status "ok" appears beside count
  // 3 in the decoded value below.
  ASSERT_TRUE(service_->script("event", json{{"fields", {{"count", 3}}}}));

  std::optional<Value> answer = r.sendRequest(eventUrl());

  json rec = onlyRecord();
  EXPECT_EQ(rec["verdict"], "accepted") << rec["reason"];
  EXPECT_EQ(rec["prefix"], "main");
  EXPECT_EQ(rec["account"], kKey);
  EXPECT_EQ(rec["install_id"], ZpUtils::getNuvariInstallId());
  // The install id is here although the test never set it, since the builder adds it. The
  // parameters e and global_properties are missing because the builder moves them into the body,
  // checked next.
  EXPECT_EQ(rec["query"], (json{{"a", kKey},
                                {"n", "purchase"},
                                {"rt", "plist"},
                                {"s", "x&y=z é"},
                                {"nuvari_install_id", ZpUtils::getNuvariInstallId()}}));
  // The single byte FF arrives as the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD. Both values are still JSON text at this level; "decoded" holds them parsed.
  EXPECT_EQ(rec["body_params"],
            (json{{"e", "{\"r\":\"1.5\",\"bad\":\"\xEF\xBF\xBD\"}"}, {"global_properties", R"({"gp":"1"})"}}));
  EXPECT_EQ(rec["decoded"]["e"], (json{{"r", "1.5"}, {"bad", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(rec["decoded"]["global_properties"], (json{{"gp", "1"}}));
  // The request asked for gzip and got a gzip-encoded XML property list.
  EXPECT_EQ(rec["answer"]["gzip"], true);
  EXPECT_EQ(rec["answer"]["format"], "xml");
  // The comparison is with the optional itself, so an absent answer fails the check without being
  // dereferenced.
  EXPECT_EQ(answer, Value(Map{{"count", 3}, {"status", "ok"}}));

  ASSERT_EQ(service_->events("purchase").size(), 1u);
}

TEST_F(RequestServiceTest, AnswerIsDecodedInTheFormAsked) {
  // An expected nullopt means sendRequest gives no answer at all, which differs from an empty Map.
  struct Case {
    const char* label;
    const char* rt;
    json script;
    const char* format;  // as the service recorded it
    std::optional<Value> expected;
  };
  // The status code alone doesn't decide: the same error body is returned as a map under 400 but
  // gives nullopt under 500, while 502 with status "ok" is still an answer. Undecodable bytes
  // depend on the type asked for: json gives an empty Map, plist gives nullopt. In the scripts,
  // "fields" adds to the default body and "body" replaces it.
  const Case cases[] = {
      {"json", "json", json{{"fields", {{"n", {1, 2}}}}}, "json", Value(Map{{"n", List{1, 2}}, {"status", "ok"}})},
      {"binary list refusing", "plist",
       json{{"http_status", 400}, {"format", "binary"}, {"body", {{"status", "error"}, {"reason", "x"}}}}, "binary",
       Value(Map{{"reason", "x"}, {"status", "error"}})},
      // A server error is no answer about the request, unless its body says "ok".
      {"server error with an error body", "plist",
       json{{"http_status", 500}, {"body", {{"status", "error"}, {"reason", "x"}}}}, "xml", std::nullopt},
      {"server error with a body without status", "json", json{{"http_status", 503}, {"body", {{"n", 1}}}}, "json",
       std::nullopt},
      {"server error saying ok", "plist", json{{"http_status", 502}, {"format", "binary"}}, "binary",
       Value(Map{{"status", "ok"}})},
      {"ok status on a refusal code", "json", json{{"http_status", 409}}, "json", Value(Map{{"status", "ok"}})},
      {"json asked, garbage answered", "json", json{{"action", "garbage"}}, "json", Value(Map{})},
      {"list asked, garbage answered", "plist", json{{"action", "garbage"}}, "xml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous pass's record, since onlyRecord expects exactly one.
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(service_->script("event", c.script));
    NuvariHttpRequest r = eventRequest("answer");
    r.setObject(c.rt, "rt");
    EXPECT_EQ(r.sendRequest(eventUrl()), c.expected);
    json rec = onlyRecord();
    EXPECT_EQ(rec["verdict"], "accepted") << rec["reason"];
    EXPECT_EQ(rec["answer"]["format"], c.format);
    // Proves that the result came from this case's script and not from the default answer.
    EXPECT_EQ(rec["answer"]["scripted"], true);
  }
}

TEST_F(RequestServiceTest, WrongSecretIsRefused) {
  for (const char* rt : {"plist", "json"}) {
    SCOPED_TRACE(rt);
    ASSERT_TRUE(service_->reset());
    // The account key is known and just the secret differs, so the refusal comes from the
    // signature check. Query and body are both signed with the wrong secret; the reason reported
    // is the query's.
    NuvariHttpRequest r = eventRequest("refused", "not-the-secret");
    r.setObject(rt, "rt");
    r.setObject(R"({"v":"1"})", "e");
    std::optional<Value> answer = r.sendRequest(eventUrl());

    json rec = onlyRecord();
    EXPECT_EQ(rec["verdict"], "rejected");
    EXPECT_EQ(rec["reason"], "bad query signature h");
    EXPECT_EQ(rec["answer"]["http_status"], 403);
    // The refusal arrives decoded, and it is no "ok".
    ASSERT_TRUE(answer);
    // Checked before get, because the lines below dereference what it returns.
    ASSERT_TRUE(answer->isMap());
    ASSERT_NE(answer->get("status"), nullptr);
    EXPECT_EQ(*answer->get("status"), Value("error"));
    EXPECT_TRUE(service_->events("refused").empty());
  }
}

TEST_F(RequestServiceTest, StoredNdidReplacesTheKeyTheServiceSees) {
  // The space in "N 7" also makes the replaced value go through percent-encoding and back.
  Prefs::setObject(Value(Map{{"keySpace", "ndid"}, {"uniqueId", "N 7"}}), "ndid");
  Prefs::setObject(Value("1"), "cs");
  NuvariHttpRequest r = eventRequest("with_ndid");
  r.setObject("IDFV", "k");
  r.setObject("vendor-id", "u");
  r.setObject("0", "cs");
  r.setObject("json", "rt");
  EXPECT_EQ(r.sendRequest(eventUrl()), Value(Map{{"status", "ok"}}));

  json rec = onlyRecord();
  // Acceptance shows that the override happens before signing: replacing k, u or cs afterwards
  // would leave h computed over the old query.
  EXPECT_EQ(rec["verdict"], "accepted") << rec["reason"];
  EXPECT_EQ(rec["query"]["k"], "NDID");
  EXPECT_EQ(rec["query"]["u"], "N 7");
  EXPECT_EQ(rec["query"]["cs"], "1");
}

TEST_F(RequestServiceTest, PrefixFollowsTrackingAuthorisation) {
  const std::pair<std::optional<int64_t>, const char*> cases[] = {{3, "main"}, {0, "alt"}, {std::nullopt, "alt"}};
  for (const auto& [status, prefix] : cases) {
    SCOPED_TRACE(status ? std::to_string(*status) : "no tracking service");
    ASSERT_TRUE(service_->reset());
    platform::SimulatedDeviceSettings device;
    device.trackingStatus = status;
    platform::LinuxSettings settings;
    const std::string root = testing::makeTempDir();
    settings.dataRoot = root;
    // A second sandbox, alive for one pass, puts the simulated device in place of the fixture's
    // platform. Its root is the same directory as the device's dataRoot.
    testing::Sandbox phone(platform::makeSimulatedDevice(settings, device), root);
    // Nothing kept from the previous device may decide this prefix. The reset also drops the base
    // URLs, so they are set again before getNuvariApiPrefix is called.
    resetState();
    pointAtService();

    NuvariHttpRequest r = eventRequest("prefixed");
    r.setObject("json", "rt");
    EXPECT_EQ(r.sendRequest(getNuvariApiPrefix() + "event"), Value(Map{{"status", "ok"}}));
    json rec = onlyRecord();
    EXPECT_EQ(rec["verdict"], "accepted") << rec["reason"];
    EXPECT_EQ(rec["prefix"], prefix);
    resetState();
  }
}

TEST_F(RequestServiceTest, AsyncSendsReachTheServiceAndTheHandlerOnce) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<platform::HttpResult> results;
  // The handler may run on another thread, so results is filled under the mutex. It captures
  // locals by reference, which is why each send is waited for before the test goes on.
  auto handler = [&](platform::HttpResult res) {
    std::lock_guard<std::mutex> lock(m);
    results.push_back(std::move(res));
    cv.notify_all();
  };
  // The predicate is tested before sleeping, so a handler that ran before this call isn't missed.
  // After ten seconds without n results it returns false.
  auto waitFor = [&](size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; });
  };

  // Built and signed by the request.
  NuvariHttpRequest r = eventRequest("cfg");
  // An empty JSON object is still non-empty text, so the filter in setObject keeps it and it
  // travels in the body.
  r.setObject("{}", "extra");
  r.sendAsyncRequest(eventUrl(), handler);
  ASSERT_TRUE(waitFor(1));
  json first = onlyRecord();
  EXPECT_EQ(first["verdict"], "accepted") << first["reason"];
  EXPECT_EQ(first["body_params"], (json{{"extra", "{}"}}));
  // The raw (gzip-removed) answer bytes reach the handler.
  ASSERT_TRUE(results[0].ok()) << results[0].error;
  EXPECT_EQ(platform::decodePropertyList(results[0].response->body), Value(Map{{"status", "ok"}}));
  // The record holds the id as a number and the header holds it as text. Their match ties the
  // handler's result to this very request.
  EXPECT_EQ(results[0].response->header("X-Nuvari-Request-Id"), std::to_string(first["id"].get<uint64_t>()));

  // With a body map: the URL goes out unchanged and the body is its JSON.
  const std::string query = service::signedQuery(
      {{"a", kKey}, {"n", "given"}, {"nuvari_install_id", "install-1"}}, kSecret);
  // The value of extra is itself JSON text, hence the inner escaping: the service should read it
  // as the string {"x":1}.
  const std::string payload = R"({"extra":"{\"x\":1}"})";
  // The body signature covers the secret directly followed by the payload. This overload takes a
  // finished map, so the caller has to sign it.
  const std::string signature = service::sha1HexOf(kSecret + payload);
  NuvariHttpRequest::sendAsyncRequest(eventUrl() + "?" + query, Map{{"payload", payload}, {"signature", signature}},
                                      handler);
  ASSERT_TRUE(waitFor(2));
  json all = service_->requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["verdict"], "accepted") << all[1]["reason"];
  EXPECT_EQ(all[1]["raw_query"], query);
  // Compared as text, so key order counts: ordered_json keeps payload before signature.
  EXPECT_EQ(all[1]["raw_body"], nlohmann::ordered_json({{"payload", payload}, {"signature", signature}}).dump());
  EXPECT_EQ(all[1]["body_params"], (json{{"extra", R"({"x":1})"}}));
  EXPECT_TRUE(results[1].ok()) << results[1].error;

  // A body that is no JSON makes no request, but the handler still hears.
  NuvariHttpRequest::sendAsyncRequest(eventUrl(), Map{{"d", Value::other("date")}}, handler);
  ASSERT_TRUE(waitFor(3));
  EXPECT_FALSE(results[2].ok());
  EXPECT_FALSE(results[2].error.empty());
  // Still two records, so the unserialisable map never reached the service.
  EXPECT_EQ(service_->requests().size(), 2u);
}

}  // namespace
}  // namespace nuvari
