// The request builder and signer: parameter filtering, the signed query and
// body, the stored device-id override, the base URL choice, and the decoding
// of answer bytes the stand-in service never sends, from a small local
// server. The exchanges with the stand-in service are in
// nuvari_http_request_service_test.cpp.
#include "requests/nuvari_http_request.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "identity/device_facts.h"
#include "platform/linux/curl_transport.h"
#include "platform/simulated/simulated_device.h"
#include "requests/api_prefix.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"
#include "test_server.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using Prefs = NuvariUserDefaultsManager;
constexpr const char* kSecret = "s3cr3t-key";

// Used by the fixture's constructor and destructor and called directly by the plain TEST cases,
// which have no fixture to do it.
void resetState() {
  Prefs::resetForTesting();
  ZpUtils::resetPrefsForTesting();
  ZpUtils::resetForTesting();
  resetApiBaseUrlsForTesting();
}

// The query text of `url` (after "?") split into the signed part and "h".
struct SignedQuery {
  std::string query;
  std::string h;
};
// For "u?a=1&h=ab" this gives query "a=1" and h "ab". The last "&h=" is taken because the
// signature closes the URL.
std::optional<SignedQuery> splitSignedQuery(const std::string& url) {
  const size_t q = url.find('?');
  const size_t h = url.rfind("&h=");
  // The h < q check also keeps the length h - q - 1 below from wrapping around.
  if (q == std::string::npos || h == std::string::npos || h < q) return std::nullopt;
  return SignedQuery{url.substr(q + 1, h - q - 1), url.substr(h + 3)};
}

// The signed body's parts, checked against the secret; nullopt when the
// body is not {"payload": text, "signature": sha1(secret + payload)}.
std::optional<nlohmann::ordered_json> verifiedPayload(const std::string& body, const std::string& secret) {
  // With exceptions off, bad JSON gives a discarded value, which is_object rejects. The size is
  // checked before the lookups because operator[] on a non-const object inserts a missing key as
  // null; such a null then fails is_string.
  auto outer = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!outer.is_object() || outer.size() != 2 || !outer["payload"].is_string() || !outer["signature"].is_string())
    return std::nullopt;
  const std::string payload = outer["payload"];
  // The hash is taken over the payload text exactly as sent, before parsing, since writing it out
  // again could change its bytes.
  if (outer["signature"] != ZpUtils::getSHA1HexFromString(secret + payload)) return std::nullopt;
  // An ordered_json keeps the keys as they were sent, so a caller can check their order; plain
  // json would sort them.
  auto inner = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (inner.is_discarded()) return std::nullopt;
  return inner;
}

class RequestTest : public ::testing::Test {
 protected:
  // Done in the constructor and not in SetUp, so a derived fixture that overrides SetUp still gets
  // the reset. sandbox_ is built before this body and destroyed after the destructor's body, so
  // both resets run while it exists.
  RequestTest() { resetState(); }
  ~RequestTest() override { resetState(); }

  testing::Sandbox sandbox_;
};

TEST_F(RequestTest, SetObjectDropsEmptyOrNullValuesAndKeys) {
  NuvariHttpRequest r(kSecret);
  // Absent, empty, blank and "null" in either case are dropped as values; the next two calls show
  // that the names "" and "null" are dropped too.
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   "),
        std::optional<std::string>("null"), std::optional<std::string>("NULL")}) {
    r.setObject(v, "a");
  }
  r.setObject("x", "");
  r.setObject("x", "null");
  EXPECT_EQ(r.getParameterCount(), 0u);

  r.setObject("0", "zero");
  // Blank text is dropped, but "null" with spaces around it is kept, so the comparison with "null"
  // doesn't trim.
  r.setObject(" null ", "spaced");
  EXPECT_EQ(r.getKey("zero"), "0");
  EXPECT_EQ(r.getKey("spaced"), " null ");

  // setObjects merges unfiltered, replacing in place.
  r.setObjects(Map{{"zero", "1"}, {"empty", ""}});
  // The value "" under "empty" survives here although setObject would have dropped it.
  EXPECT_EQ(r.getRequestParams(), (Map{{"zero", "1"}, {"spaced", " null "}, {"empty", ""}}));

  EXPECT_FALSE(r.getKey(""));
  EXPECT_FALSE(r.containsKey("null"));
  EXPECT_TRUE(r.containsKey("empty"));
  // Removing an empty name changes nothing: of the three parameters just "spaced" goes, which
  // leaves two.
  r.removeKey("");
  r.removeKey("spaced");
  EXPECT_EQ(r.getParameterCount(), 2u);
  EXPECT_FALSE(r.getKey("spaced"));
}

TEST_F(RequestTest, QueryIsPercentEncodedAndSignedWithHashLast) {
  NuvariHttpRequest r(kSecret);
  r.setObject("1", "a");
  r.setObject("x&y=z é", "b c");
  r.setObject("IDFV", "k");
  const std::string url = r.buildRequestUrl("https://h.example/api/v1/event");
  // Names are encoded as well as values: "b c" becomes b%20c, with %20 and not "+" for the space.
  // The é is two UTF-8 bytes and becomes %C3%A9. Parameters keep the order in which they were set,
  // and buildRequestUrl adds no install id of its own.
  const std::string query = "a=1&b%20c=x%26y%3Dz%20%C3%A9&k=IDFV";
  EXPECT_EQ(url, "https://h.example/api/v1/event?" + query + "&h=" +
                     ZpUtils::getSHA1HexFromString(std::string(kSecret) + "?" + query));
  // The signature is the SHA-1 hex of the secret, "?" and the query.
  auto parts = splitSignedQuery(url);
  ASSERT_TRUE(parts);
  // A SHA-1 digest is 20 bytes, so 40 hex digits.
  EXPECT_EQ(parts->h.size(), 40u);
}

TEST_F(RequestTest, PostKeysMoveIntoTheSignedBody) {
  NuvariHttpRequest r(kSecret);
  r.setObject("evt", "n");
  r.setObject(R"({"gp":"1"})", "global_properties");
  r.setObject("{\"price\":\"2.5\",\"bad\":\"\xff\"}", "e");
  r.setObject("plist", "rt");
  platform::HttpRequest req = r.buildHttpRequest("https://h.example/api/v1/event");

  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers, (platform::HttpHeaders{{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}}));
  auto parts = splitSignedQuery(req.url);
  ASSERT_TRUE(parts);
  // buildHttpRequest appends the install id after the caller's parameters and before signing, so h
  // covers it.
  EXPECT_EQ(parts->query, "n=evt&rt=plist&nuvari_install_id=" + ZpUtils::getNuvariInstallId());
  // Without this check, an empty id on both sides would satisfy the comparison above.
  EXPECT_EQ(ZpUtils::getNuvariInstallId().size(), 36u);
  EXPECT_EQ(parts->h, ZpUtils::getSHA1HexFromString(std::string(kSecret) + "?" + parts->query));

  auto payload = verifiedPayload(req.body, kSecret);
  ASSERT_TRUE(payload) << req.body;
  // In the order of the post-key list, not of insertion; invalid UTF-8 is
  // replaced so the body stays valid JSON.
  std::vector<std::string> keys;
  for (const auto& item : payload->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "global_properties"}));
  EXPECT_EQ((*payload)["e"], "{\"price\":\"2.5\",\"bad\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ((*payload)["global_properties"], R"({"gp":"1"})");
  // The keys are moved, not copied: building the request changes r itself.
  EXPECT_FALSE(r.containsKey("e"));
  EXPECT_FALSE(r.containsKey("global_properties"));
}

TEST_F(RequestTest, NoPostKeysGiveEmptyObjectBody) {
  NuvariHttpRequest r(kSecret);
  r.setObject("1", "a");
  // With nothing to post, the body is a bare "{}" with no payload or signature around it.
  EXPECT_EQ(r.buildHttpRequest("https://h.example/api/v1/start").body, "{}");
  // This order is also the order of the keys inside the payload, so changing the list changes the
  // bytes that get signed.
  EXPECT_EQ(NuvariHttpRequest::postParams(),
            (std::vector<std::string>{"e", "install_receipt", "scs", "extra", "global_properties", "original_config",
                                      "ua"}));
}

TEST_F(RequestTest, StoredNdidOverridesKeyAndCopiesCs) {
  struct Case {
    const char* name;
    std::optional<Value> ndid;
    std::optional<Value> cs;
    std::string expectedQuery;
  };
  // Two conditions act separately. A stored ndid is enough for cs to be copied, while k and u
  // change just when it also has a uniqueId. So the third case keeps k=IDFV and u=vendor-id but
  // turns cs from 0 into 1. Without a stored cs, the request's own 0 stays.
  const Case cases[] = {
      {"no ndid: stored cs is not copied", std::nullopt, Value("1"), "k=IDFV&u=vendor-id&cs=0"},
      {"ndid with uniqueId", Value(Map{{"keySpace", "ndid"}, {"uniqueId", "N-42"}}), Value("1"),
       "k=NDID&u=N-42&cs=1"},
      {"ndid without uniqueId still copies cs", Value(Map{{"keySpace", "ndid"}}), Value("1"),
       "k=IDFV&u=vendor-id&cs=1"},
      {"ndid without stored cs", Value(Map{{"keySpace", "ndid"}, {"uniqueId", "N 7"}}), std::nullopt,
       "k=NDID&u=N%207&cs=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing nullopt has to clear what the previous case left: the last case expects cs=0
    // although the one before it stored "1".
    Prefs::setObject(c.ndid, "ndid");
    Prefs::setObject(c.cs, "cs");
    NuvariHttpRequest r(kSecret);
    r.setObject("IDFV", "k");
    r.setObject("vendor-id", "u");
    r.setObject("0", "cs");
    auto parts = splitSignedQuery(r.buildRequestUrl("https://h.example/api/v1/event"));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->query, c.expectedQuery);
    EXPECT_EQ(parts->h, ZpUtils::getSHA1HexFromString(std::string(kSecret) + "?" + parts->query));
  }
}

TEST(ApiPrefix, MainOnlyWhenTrackingIsAuthorised) {
  resetState();
  // Of the statuses 0 to 3, just 3 selects the main URL; a device without a status counts as not
  // authorised.
  const std::pair<std::optional<int64_t>, bool> cases[] = {
      {3, true}, {0, false}, {1, false}, {2, false}, {std::nullopt, false}};
  for (const auto& [status, main] : cases) {
    platform::SimulatedDeviceSettings device;
    device.trackingStatus = status;
    platform::LinuxSettings settings;
    const std::string root = testing::makeTempDir();
    settings.dataRoot = root;
    testing::Sandbox sandbox(platform::makeSimulatedDevice(settings, device), root);
    // Drops what ZpUtils may hold from the previous device, so this pass's status decides.
    ZpUtils::resetForTesting();
    EXPECT_EQ(getNuvariApiPrefix(), main ? mainApiBaseUrl() : alternateApiBaseUrl())
        << (status ? std::to_string(*status) : "none");
  }
  {
    testing::Sandbox linux;  // no tracking service at all: -1
    ZpUtils::resetForTesting();
    EXPECT_EQ(getNuvariApiPrefix(), "https://alt-api.nuvari.io/api/v1/");
  }
  resetState();
}

TEST(ApiPrefix, BaseUrlsAreSettingsThatMustEndInApiPath) {
  resetState();
  EXPECT_EQ(mainApiBaseUrl(), "https://api.nuvari.io/api/v1/");
  EXPECT_EQ(alternateApiBaseUrl(), "https://alt-api.nuvari.io/api/v1/");
  // Here the first URL lacks the closing slash, which callers depend on because they append the
  // endpoint name directly. In the next call the path isn't at the end of the second URL.
  EXPECT_FALSE(setApiBaseUrls("https://a.example/api/v1", "https://b.example/api/v1/"));
  EXPECT_FALSE(setApiBaseUrls("https://a.example/api/v1/", "/api/v1/x"));
  // One bad URL refuses the pair: the first URL of the last call was valid, yet the main base is
  // unchanged.
  EXPECT_EQ(mainApiBaseUrl(), "https://api.nuvari.io/api/v1/");
  EXPECT_TRUE(setApiBaseUrls("http://127.0.0.1:1/api/v1/", "http://127.0.0.1:2/api/v1/"));
  EXPECT_EQ(mainApiBaseUrl(), "http://127.0.0.1:1/api/v1/");
  EXPECT_EQ(alternateApiBaseUrl(), "http://127.0.0.1:2/api/v1/");
  // This test has no fixture, so it has to put the default URLs back itself.
  resetState();
}

TEST_F(RequestTest, TransportFailureGivesAbsent) {
  NuvariHttpRequest r(kSecret);
  r.setObject("plist", "rt");
  EXPECT_FALSE(r.sendRequest("http://198.51.100.7/api/v1/event"));   // refused: plain http elsewhere
  // Both calls give an absent optional, not an empty Map, so a caller can tell that nothing was
  // received.
  EXPECT_FALSE(r.sendRequest("http://127.0.0.1:1/api/v1/event"));  // nothing listens
}

// Answer bytes that are broken in ways a real service does not produce,
// served gzip-encoded from a local server.
class RequestAnswerBytesTest : public RequestTest {
 protected:
  void SetUp() override {
    // Runs on a server thread, so it takes the mutex before touching answer_ and headers_. Even an
    // empty answer is sent as a gzip stream, so the transport has to unpack it before the decoder
    // sees zero bytes.
    server_.routes().Post("/api/v1/event", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      headers_ = {req.get_header_value("Content-Type"), req.get_header_value("Accept-Encoding")};
      res.set_header("Content-Encoding", "gzip");
      res.set_content(testing::gzip(answer_), "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    // Kept-alive connections of the platform's transport would hold the
    // server's stop; replace the platform's transport first.
    sandbox_.platform().http = platform::makeCurlTransport({});
    server_.stop();
  }

  testing::TestServer server_;
  // Guards answer_ and headers_, which the test thread and the server's threads share.
  std::mutex mutex_;
  std::string answer_;
  std::pair<std::string, std::string> headers_;
};

TEST_F(RequestAnswerBytesTest, BrokenAnswersDecodeByRequestedType) {
  struct Case {
    const char* rt;
    std::string answer;
    std::optional<Value> expected;
  };
  // The length 11 is given because the text ends in a zero byte: eight characters of "bplist00"
  // plus three more. Built from the bare literal, the string would stop at ten.
  const Case cases[] = {
      {"json", "{\"a\":\"\xff\"}", Value(Map{})},
      {"json", "", Value(Map{})},
      {"plist", std::string("bplist00\xff\xff\x00", 11), std::nullopt},
      {"plist", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rt) + ": " + c.answer);
    {
      // The lock has to be released before sendRequest. That call waits for the answer, and the
      // server's handler needs the same mutex, so holding it would block both.
      std::lock_guard<std::mutex> lock(mutex_);
      answer_ = c.answer;
      // Cleared so that headers seen in an earlier pass can't satisfy the check below.
      headers_ = {};
    }
    NuvariHttpRequest r(kSecret);
    r.setObject(c.rt, "rt");
    EXPECT_EQ(r.sendRequest(server_.url("/api/v1/event")), c.expected);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(headers_, (std::pair<std::string, std::string>{"application/json", "gzip"}));
  }
}

}  // namespace
}  // namespace nuvari
