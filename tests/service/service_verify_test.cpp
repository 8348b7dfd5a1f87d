// Verification of signed requests: accepted as signed, refused after any
// one-character change, refused without the parameters an endpoint needs.
#include "service_fixture.h"

namespace nuvari::service::testing {
namespace {

// Sends signed requests to the service and checks each outcome from two sides: the HTTP answer,
// and the record that lastRequest returns with its verdict and reason. Requests built by post are
// signed as a whole, while postRaw sends texts the test has signed itself, so they can be changed
// after signing. A wrong signature or an unknown account ends in 403, and a missing or malformed
// parameter in 400. lastRequest is about the newest request, so a test reads it before sending the
// next one.
TEST_F(ServiceTest, SignedRequestWithBodyIsAcceptedAndDecoded) {
  auto res = post("event", eventQuery("level_up", "7"),
                  {{"e", R"({"level":3,"app_counter":1})"}, {"global_properties", R"({"tier":"gold"})"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(answerOf(res).value("status", ""), "ok");

  json rec = lastRequest();
  EXPECT_EQ(rec["verdict"], "accepted");
  EXPECT_EQ(rec["endpoint"], "event");
  EXPECT_EQ(rec["prefix"], "main");
  EXPECT_EQ(rec["account"], kKey);
  EXPECT_EQ(rec["install_id"], "install-1");
  EXPECT_EQ(rec["query"]["n"], "level_up");
  // The signature is checked but not kept among the recorded query parameters.
  EXPECT_FALSE(rec["query"].contains("h"));
  // Body parameters travel as JSON text inside strings; "decoded" holds them parsed, so the
  // members can be read directly.
  EXPECT_EQ(rec["decoded"]["e"]["app_counter"], 1);
  EXPECT_EQ(rec["decoded"]["global_properties"]["tier"], "gold");

  json events = svc().events("level_up");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["arguments"]["level"], 3);
  // The index stays the text "7" as it was sent, unlike the level, which is a number from the
  // event's own JSON.
  EXPECT_EQ(events[0]["event_index"], "7");
  EXPECT_FALSE(events[0]["in_batch"].get<bool>());
}

TEST_F(ServiceTest, BodyWithoutParametersAndPercentEncodedValuesAreAccepted) {
  // The values contain characters with a meaning in a query: a bare & would split s in two, and a
  // + could be read as a space. Getting them back unchanged shows that both sides encode and
  // decode alike.
  auto res = post("start", common({{"s", "S 1/ü&="}, {"k", "ZPID"}, {"u", "A+B"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(answerOf(res)["status"], "ok");
  EXPECT_EQ(lastRequest()["query"]["s"], "S 1/ü&=");
  EXPECT_EQ(lastRequest()["query"]["u"], "A+B");
}

// Each case changes one character of a correctly signed request.
struct Tamper {
  const char* name;
  // The exact text expected in the record, which also tells which of the two signatures failed.
  const char* reason;
  // Receives both signed texts and alters one of them in place.
  std::function<void(std::string& query, std::string& body)> change;
};

// end is the position just after the digit to change, so it must be at least 1. A '0' becomes '1'
// and anything else becomes '0', so the character is certain to differ afterwards.
void flipLastHex(std::string& text, size_t end) {
  char& c = text[end - 1];
  c = c == '0' ? '1' : '0';
}

TEST_F(ServiceTest, OneCharacterChangeInAnySignedTextIsRefused) {
  // h is the last query parameter, so its final digit is the last character of the query. In the
  // body the final quote closes the signature, so the digit to flip stands just before it.
  const std::vector<Tamper> cases = {
      {"query value", "bad query signature h",
       [](std::string& q, std::string&) { q.replace(q.find("level_up"), 1, "L"); }},
      {"query key", "bad query signature h",
       [](std::string& q, std::string&) { q.replace(q.find("&s="), 2, "&x"); }},
      {"h", "bad query signature h", [](std::string& q, std::string&) { flipLastHex(q, q.size()); }},
      {"payload", "bad body signature",
       [](std::string&, std::string& b) { b.replace(b.find("app_counter"), 1, "A"); }},
      {"signature", "bad body signature",
       [](std::string&, std::string& b) { flipLastHex(b, b.rfind('"')); }},
  };
  const std::string path = pathOf(svc().mainBase()) + "event?";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts are built anew for each case, so a change never carries over to the next one.
    std::string query = signedQuery(eventQuery("level_up", "1"), kSecret);
    std::string body = signedBody({{"e", R"({"app_counter":1})"}}, kSecret);
    // Sending the unchanged request first shows that the refusal below comes from the change
    // alone.
    ASSERT_EQ(postRaw(path + query, body)->status, 200);  // untouched: accepted
    c.change(query, body);
    auto res = postRaw(path + query, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    json answer = answerOf(res);
    EXPECT_EQ(answer["status"], "error");
    json rec = lastRequest();
    EXPECT_EQ(rec["verdict"], "rejected");
    EXPECT_EQ(rec["reason"], c.reason);
  }
  // Only the untouched requests produced events.
  EXPECT_EQ(svc().events().size(), cases.size());
}

TEST_F(ServiceTest, WrongSecretAndUnknownKeyAreRefused) {
  // The record gives the same reason as for a changed query, because all the service can see is
  // that h does not match.
  auto wrongSecret = post("start", common({{"s", "S"}, {"k", "ZPID"}, {"u", "U"}}), {}, false, "other");
  EXPECT_EQ(wrongSecret->status, 403);
  EXPECT_EQ(lastRequest()["reason"], "bad query signature h");

  // An unknown key has no secret to check h against, so the reason names the key and not the
  // signature.
  auto unknown = post("start", common({{"a", "nobody"}, {"s", "S"}, {"k", "ZPID"}, {"u", "U"}}));
  EXPECT_EQ(unknown->status, 403);
  EXPECT_EQ(answerOf(unknown)["status"], "error");
  EXPECT_EQ(lastRequest()["reason"], "unknown account key");
  EXPECT_EQ(svc().counters()["rejected"], 2);
}

TEST_F(ServiceTest, MissingOrMisplacedParametersAreRefused) {
  struct Case {
    const char* endpoint;
    Params query;
    Params body;
    const char* reason;
  };
  // All of these are correctly signed, so they pass the signature check and fail on their
  // parameters, with 400 and not 403. The config row spells out its query because common would
  // supply the install id.
  const std::vector<Case> cases = {
      {"start", common({{"k", "ZPID"}, {"u", "U"}}), {}, "missing parameter s"},
      {"resolve", common({{"k", "ZPID"}}), {}, "missing parameter u"},
      {"event", common({{"s", "S"}}), {}, "missing parameter n"},
      {"opengdpr", common(), {}, "missing parameter op"},
      {"config", {{"a", kKey}, {"rt", "json"}}, {}, "missing parameter nuvari_install_id"},
      {"event", common({{"s", "S"}, {"n", "x"}, {"e", "{}"}}), {}, "body parameter e sent in the query"},
      {"event", common({{"s", "S"}, {"n", "x"}, {"event_index", "7x"}}), {}, "malformed event_index"},
      {"event", common({{"s", "S"}, {"n", "x"}}), {{"e", "{not json"}}, "e is not JSON"},
      {"config", common(), {{"global_properties", "[1]"}}, "global_properties is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto res = post(c.endpoint, c.query, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(answerOf(res)["status"], "error");
    EXPECT_EQ(lastRequest()["reason"], c.reason);
  }
  // A request without any body parameters carries "{}"; no body at all is malformed.
  const std::string target = pathOf(svc().mainBase()) + "event?" + signedQuery(common({{"s", "S"}, {"n", "x"}}), kSecret);
  // A body of nothing but white space counts as empty too.
  for (const char* body : {"", " \r\n"}) {
    auto res = postRaw(target, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(lastRequest()["reason"], "empty body (no body parameters are sent as {})");
  }
  // The target is the same as in the loop, so the body alone decides between 400 and 200.
  EXPECT_EQ(postRaw(target, "{}")->status, 200);
  // The same requests, complete, are accepted; an event read back from storage
  // may have no session id at all.
  EXPECT_EQ(post("event", common({{"n", "GDPREvent"}}), {{"e", "{}"}})->status, 200);
  EXPECT_EQ(post("opengdpr", common({{"op", "consent"}}))->status, 200);
  EXPECT_EQ(post("config", common({{"rt", "json"}}), {{"original_config", "{}"}})->status, 200);
}

TEST_F(ServiceTest, ShortenLinkIsSignedOverTheKeyOnly) {
  std::string q = std::string("a=") + kKey;
  // The hashed text is the secret, a question mark and the query exactly as sent. The long link is
  // not part of it, which is why one target serves all three bodies below.
  std::string target = pathOf(svc().mainBase()) + "shorten_link?" + q + "&h=" + sha1HexOf(std::string(kSecret) + "?" + q);
  auto res = postRaw(target, R"({"long_link":"https://example.test/x?referring_user_id=7"})");
  ASSERT_TRUE(res);
  json answer = json::parse(res->body);  // always JSON
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_TRUE(answer.contains("short_link"));
  // Same key, other long link: same h, still accepted; another link gives another short link.
  auto other = postRaw(target, R"({"long_link":"https://example.test/y"})");
  EXPECT_NE(json::parse(other->body)["short_link"], answer["short_link"]);
  // The signature is right here, but the body has no long_link.
  EXPECT_EQ(postRaw(target, R"({"not_a_link":1})")->status, 400);
}

}  // namespace
}  // namespace nuvari::service::testing
