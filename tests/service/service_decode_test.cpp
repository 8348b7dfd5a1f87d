// Decoding of what arrives (batches in both forms, event indexes per install,
// both prefixes) and the forms of the answers (XML and binary property lists,
// JSON, gzip).
#include <plist/plist.h>

#include "service_fixture.h"
#include "wire.h"

namespace nuvari::service::testing {
namespace {

// Builds three entries whose name, arguments, time and lag follow from i: the last is "purchase 2"
// at 1700000002.5 with lag 0.5. The space, '&', '/' and 'ü' would come back changed if
// percent-encoding or UTF-8 were mishandled on the way.
json batchEntries() {
  json entries = json::array();
  for (int i = 0; i < 3; ++i) {
    // The arguments become JSON text first and are then percent-encoded, so "e" travels as a
    // string inside the entry and not as a nested object.
    std::string args = json{{"app_counter", i}, {"note", "a b&c/ü"}}.dump();
    entries.push_back(json{{"s", "SESSION-1"},
                           {"n", urlEncode("purchase " + std::to_string(i))},
                           {"e", urlEncode(args)},
                           {"t", 1700000000.5 + i},
                           {"lag", 0.25 * i}});
  }
  return entries;
}

TEST_F(ServiceTest, BatchesAreDecodedInBothForms) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "events" : "jz64events");
    // Both rounds send the same three entries. Without the reset the second would find the first
    // round's events as well, and the counts of 3 below would fail.
    ASSERT_TRUE(svc().reset());
    auto res = post("event", eventQuery("__batchevent__", "40"), {{"e", batchEventsText(batchEntries(), plain)}},
                    /*alternate=*/true);
    ASSERT_TRUE(res);
    ASSERT_EQ(answerOf(res)["status"], "ok") << res->body;
    json rec = lastRequest();
    EXPECT_EQ(rec["prefix"], "alt");
    EXPECT_EQ(rec["decoded"]["batch"]["form"], plain ? "events" : "jz64events");
    EXPECT_EQ(rec["decoded"]["batch"]["count"], 3);

    json events = svc().events();
    // Stops here on a wrong count, because the loop indexes three events.
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i]["name"], "purchase " + std::to_string(i));
      EXPECT_EQ(events[i]["arguments"]["app_counter"], i);
      EXPECT_EQ(events[i]["arguments"]["note"], "a b&c/ü");
      EXPECT_EQ(events[i]["event_index"], "40");  // the batch's own index
      EXPECT_TRUE(events[i]["in_batch"].get<bool>());
      EXPECT_EQ(events[i]["batch_position"], i);
      EXPECT_DOUBLE_EQ(events[i]["t"].get<double>(), 1700000000.5 + i);
      EXPECT_EQ(events[i]["prefix"], "alt");
    }
    // The filter takes the decoded name, with its space, not the percent-encoded one that was
    // sent.
    EXPECT_EQ(svc().events("purchase 1").size(), 1u);
    EXPECT_EQ(svc().waitForEvents(3).size(), 3u);
    EventIndexSummary s = svc().eventIndexSummary("install-1");
    // The three events share the batch's index 40, so they count as one distinct index but as
    // three events.
    EXPECT_EQ(s.distinct, 1u);
    EXPECT_EQ(s.events, 3u);
  }
}

// Follows how repeats are counted: by index within an install, so the same index from another
// install is not a duplicate.
TEST_F(ServiceTest, EventIndexesAreCountedPerInstallWithDuplicates) {
  // install-1 sends 1, 2, 2, 3, 2 and an ad revenue index a1; install-2 sends 1.
  for (const char* index : {"1", "2", "2", "3", "2", "a1"}) {
    ASSERT_EQ(post("event", eventQuery("e", index), {{"e", "{}"}})->status, 200);
  }
  Params other = eventQuery("e", "1");
  // The install id is replaced by position, so this relies on eventQuery keeping it as the second
  // pair. A change of order there would alter another parameter instead.
  other[1].second = "install-2";
  ASSERT_EQ(post("event", other, {{"e", "{}"}})->status, 200);
  // A refused request does not count.
  post("event", eventQuery("e", "9"), {{"e", "{}"}}, false, "wrong-secret");

  EventIndexSummary one = svc().eventIndexSummary("install-1");
  // Index 2 arrived three times: that is one duplicated index with two extra arrivals. The a1
  // index stays out of `distinct` and `indexes` and is counted in `admonDistinct`, but its event
  // is among the six. The refused request would have made them seven.
  EXPECT_EQ(one.distinct, 3u);
  EXPECT_EQ(one.indexes, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(one.duplicates, 1u);
  EXPECT_EQ(one.extraArrivals, 2u);
  EXPECT_EQ(one.duplicateIndexes, (std::vector<int64_t>{2}));
  EXPECT_EQ(one.admonDistinct, 1u);
  EXPECT_EQ(one.events, 6u);
  EventIndexSummary two = svc().eventIndexSummary("install-2");
  EXPECT_EQ(two.distinct, 1u);
  EXPECT_EQ(two.duplicates, 0u);
  // With no install named, the indexes are added up per install: 3 + 1 = 4. Index 1 of install-2
  // counts beside index 1 of install-1.
  EXPECT_EQ(svc().eventIndexSummary().distinct, 4u);
}

TEST_F(ServiceTest, AnAdRevenueAggregateSentAgainUnderItsIndexIsCountedOnce) {
  // The app may send an aggregate again when it was killed after the answer
  // and before it forgot the row: same event index, same figures.
  const std::string aggregate =
      json{{"ad_platform", "net"}, {"ad_currency", "EUR"}, {"admon_count", 3}, {"r", 1.5}, {"ad_revenue", 1.5}}.dump();
  for (const char* index : {"a1", "a1", "a2"}) {
    // The repeat is answered with 200 like the first arrival; only the tally tells them apart.
    ASSERT_EQ(post("event", eventQuery("__ADMON_USER_LEVEL_REVENUE__", index), {{"e", aggregate}})->status, 200);
  }
  const json tally = svc().admonAggregates()["installs"]["install-1"];
  // Two aggregates count, a1 and a2, which gives 2 x 3 = 6 reports and 2 x 1.5 = 3.0 of revenue.
  // Adding the repeated a1 would have given 9 and 4.5.
  EXPECT_EQ(tally["aggregates"], 2) << tally.dump();
  EXPECT_EQ(tally["reports"], 6);
  EXPECT_EQ(tally["duplicates"], 1);
  EXPECT_DOUBLE_EQ(tally["by_platform_currency"]["net/EUR"]["r"].get<double>(), 3.0);
}

// The three requests differ in endpoint, account or prefix, so that a filter on one of these picks
// out a known number of them.
TEST_F(ServiceTest, RecordsAreFilteredByEndpointAccountPrefixAndId) {
  post("start", common({{"s", "S"}, {"k", "ZPID"}, {"u", "U"}}));
  post("event", eventQuery("e", "1"), {{"e", "{}"}}, /*alternate=*/true);
  Params ndid = common({{"a", "key-ndid"}, {"k", "ZPID"}, {"u", "U"}});
  post("resolve", ndid, {}, false, "secret-ndid");
  EXPECT_EQ(svc().requests().size(), 3u);
  EXPECT_EQ(svc().requests("event").size(), 1u);
  // An empty argument leaves that filter open, so the account can be filtered without naming an
  // endpoint.
  EXPECT_EQ(svc().requests("", "key-ndid").size(), 1u);
  uint64_t firstId = svc().requests()[0]["id"];
  // The id is a lower bound that is itself left out: after the first of three records, two remain.
  EXPECT_EQ(svc().requests("", "", firstId).size(), 2u);
  auto alt = svc().control("GET", "requests?prefix=alt");
  ASSERT_TRUE(alt);
  ASSERT_EQ(alt->size(), 1u);
  EXPECT_EQ((*alt)[0]["endpoint"], "event");
  json counters = svc().counters();
  // The start and the resolve both went to the main prefix, although they came from different
  // accounts.
  EXPECT_EQ(counters["by_prefix"]["main"], 2);
  EXPECT_EQ(counters["by_prefix"]["alt"], 1);
}

TEST_F(ServiceTest, DefaultAnswersParseInEveryForm) {
  // Property list (XML) for "rt" = "plist", checked with libplist itself.
  auto start = post("start", common({{"s", "S"}, {"k", "ZPID"}, {"u", "U1"}}));
  ASSERT_TRUE(start);
  ASSERT_NE(start->body.find("<plist"), std::string::npos);
  // Root starts as null so that a failed parse shows in the check after the call.
  plist_t root = nullptr;
  plist_from_memory(start->body.data(), static_cast<uint32_t>(start->body.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
  // The item still belongs to root, so it is not freed by itself and must not be used after
  // plist_free(root).
  plist_t status = plist_dict_get_item(root, "status");
  ASSERT_NE(status, nullptr);
  char* text = nullptr;
  // libplist hands out its own copy of the string here, which the caller has to free, unlike the
  // node it came from.
  plist_get_string_val(status, &text);
  EXPECT_STREQ(text, "ok");
  free(text);
  EXPECT_NE(plist_dict_get_item(root, "result"), nullptr);
  plist_free(root);

  // Resolve confirms the key it was asked, or assigns an "ndid" when the account is set so.
  json resolve = answerOf(post("resolve", common({{"k", "ZPID"}, {"u", "U1"}})));
  EXPECT_EQ(resolve["k"], "ZPID");
  EXPECT_EQ(resolve["u"], "U1");
  EXPECT_FALSE(resolve.contains("ndid"));
  Params ndidQuery = common({{"a", "key-ndid"}, {"k", "ZPID"}, {"u", "U1"}});
  json ndid = answerOf(post("resolve", ndidQuery, {}, false, "secret-ndid"));
  ASSERT_TRUE(ndid.contains("ndid"));
  // Asking again with the same query must return the same "ndid", so the assignment is stable and
  // not made anew per request.
  EXPECT_EQ(answerOf(post("resolve", ndidQuery, {}, false, "secret-ndid"))["ndid"], ndid["ndid"]);

  // JSON for "rt" = "json" (configuration).
  auto config = post("config", common({{"rt", "json"}}));
  // The body is parsed directly, without answerOf, so that an answer in another form fails the
  // test here instead of being decoded.
  json configAnswer = json::parse(config->body);
  EXPECT_TRUE(configAnswer["admon_batching"].is_object());

  // Binary property list on request of a script.
  ASSERT_TRUE(svc().script("event", json{{"format", "binary"}, {"fields", {{"skan_updated_conversion_value", 5}}}}));
  auto binary = post("event", eventQuery("e", "1"), {{"e", "{}"}});
  ASSERT_TRUE(binary);
  EXPECT_TRUE(isBinaryPropertyList(binary->body));
  ASSERT_TRUE(plist_is_binary(binary->body.data(), static_cast<uint32_t>(binary->body.size())));
  json decoded = answerOf(binary);
  EXPECT_EQ(decoded["status"], "ok");
  EXPECT_EQ(decoded["skan_updated_conversion_value"], 5);
}

TEST_F(ServiceTest, AnswersAreGzippedWhenTheClientAcceptsIt) {
  // A raw client that does not inflate, so the bytes on the wire are visible.
  httplib::Client cli(svc().origin());
  // Otherwise httplib would inflate the body itself, and gunzip below would be given text that is
  // already plain.
  cli.set_decompress(false);
  // The signed target is built once and used for both posts, so the two requests differ in their
  // headers and not in what they ask.
  std::string target = pathOf(svc().mainBase()) + "start?" + signedQuery(common({{"s", "S"}, {"k", "Z"}, {"u", "U"}}), kSecret);
  auto gz = cli.Post(target.c_str(), httplib::Headers{{"Accept-Encoding", "gzip"}}, "{}", "application/json");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  auto unzipped = gunzip(gz->body);
  ASSERT_TRUE(unzipped);
  auto inflated = decodeAnswerBody(*unzipped);
  ASSERT_TRUE(inflated);
  EXPECT_EQ((*inflated)["status"], "ok");
  auto plain = cli.Post(target.c_str(), "{}", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(answerOf(plain)["status"], "ok");
  json recs = svc().requests("start");
  ASSERT_EQ(recs.size(), 2u);
  // The records are in order of arrival, so the first is the gzipped answer and the second the
  // plain one.
  EXPECT_TRUE(recs[0]["answer"]["gzip"].get<bool>());
  EXPECT_FALSE(recs[1]["answer"]["gzip"].get<bool>());
}

TEST_F(ServiceTest, ControlAnswersAreGzippedWhenTheClientAcceptsIt) {
  httplib::Client cli(svc().origin());
  cli.set_decompress(false);
  // Here gzip is neither alone nor first in the list, so the service has to find it among the
  // accepted encodings.
  auto gz = cli.Get("/control/counters", httplib::Headers{{"Accept-Encoding", "deflate, gzip"}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  auto unzipped = gunzip(gz->body);
  ASSERT_TRUE(unzipped);
  // The fallback of -1 tells a missing "total" from a real 0. It stays 0 in the second answer too,
  // so control requests are not counted.
  EXPECT_EQ(json::parse(*unzipped).value("total", -1), 0);
  auto plain = cli.Get("/control/counters", httplib::Headers{{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(json::parse(plain->body).value("total", -1), 0);
}

// The texts include borders where a quick reader could easily differ: 18446744073709551615 still
// fits an unsigned 64-bit integer while one more becomes floating point, and a repeated name keeps
// its last value.
TEST(JsonTextTest, PlainStringObjectsReadAsTheGeneralParserReadsThem) {
  // Signed bodies and payloads take a quicker path; every text must give
  // what the general parser gives, refusals included.
  const std::vector<std::string> texts = {
      "{}",
      " {\t\"a\" : \"b\" ,\n\"c\":\"d\" }\r\n",
      R"({"payload":"{\"e\":\"{\\\"n\\\":1}\",\"global_properties\":\"{}\"}","signature":"ab12"})",
      R"({"a":"\"\\\/\b\f\n\r\t"})",
      R"({"a":"\u00e9\ud83d\ude00"})",
      "{\"a\":\"\xc3\xa9\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"x\ny\"}",
      R"({"a":"1","a":"2"})",
      R"({"a":"b"} x)",
      R"({"a":"b"}{"c":"d"})",
      R"({"a":1,"b":"c"})",
      R"({"a":"b",})",
      R"({"a" "b"})",
      R"({"a":"b")",
      R"({"a":"\q"})",
      R"({"a":"\)",
      R"({,})",
      R"(["a"])",
      R"("a")",
      "",
      "  ",
      // Numbers and literals as members, and lists of flat objects.
      R"({"a":1,"b":-2,"c":1.5,"d":1e3,"e":-0,"f":true,"g":false,"h":null,"i":0.1E-2})",
      R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808,"d":-9223372036854775809})",
      R"({"a":1e400})",
      R"({"a":4.9e-324})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a":[1]})",
      R"({"a":{"b":"c"}})",
      "[]",
      " [ {} , {\"a\" : \"b\", \"c\":2} ] ",
      R"([{"a":1},])",
      R"([{"a":1})",
      R"([{"a":1}]])",
      R"([1])",
      R"([{"a":{"b":1}}])",
      R"([{"a":1,"a":2}])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const json quick = parseJsonText(text);
    // With exceptions turned off, the general parser returns a discarded value for broken text,
    // which can be compared with the quick path's refusal.
    const json general = json::parse(text, nullptr, false);
    ASSERT_EQ(quick.is_discarded(), general.is_discarded());
    if (!general.is_discarded()) {
      EXPECT_EQ(quick, general);
      // Equality alone is too weak, since it compares numbers by value: an integer 0 equals -0.0.
      // Their texts, "0" and "-0.0", differ, so the dump also catches a number read as the wrong
      // type.
      EXPECT_EQ(quick.dump(), general.dump());
    }
  }
}

}  // namespace
}  // namespace nuvari::service::testing
