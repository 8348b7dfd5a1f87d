// Batch decoding in process: entries as a client writes them take a reading
// without JSON values, anything else the general parser; both must give the
// same verdict, reason, decoded view and events. Also the inflater's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nuvari_service/client.h"
#include "verify.h"
#include "wire.h"

namespace nuvari::service::testing {
namespace {

using nlohmann::json;

// The account table and both signatures use this same pair, so a batch from verifyBatch passes the
// signature checks and any refusal expected below comes from reading its "e" text.
constexpr const char* kKey = "key-1";
constexpr const char* kSecret = "secret-1";

// Runs one signed batch request through verifyRequest without a server. The account table and
// limits are built anew per call, so one case cannot change the next through them. `eText` goes in
// untouched, which lets a test pass text that is not even JSON.
Verification verifyBatch(const std::string& eText, size_t maxInflated = 16u * 1024 * 1024) {
  AccountTable accounts;
  accounts.put(Account{kKey, kSecret});
  const std::vector<std::pair<std::string, std::string>> query = {
      {"a", kKey}, {"nuvari_install_id", "install-1"}, {"n", "__batchevent__"}, {"s", "S-1"}, {"event_index", "5"}};
  VerifyLimits limits;
  limits.maxInflatedBytes = maxInflated;
  return verifyRequest("event", signedQuery(query, kSecret), signedBody({{"e", eText}}, kSecret), accounts, limits);
}

// Compresses the text as it stands, without parsing it, so that callers can wrap broken JSON or
// bytes that are not UTF-8. Base64 turns the result into ASCII, which dump() can write without
// throwing.
std::string jz64(const std::string& entriesText) {
  return json{{"jz64events", base64Encode(zlibCompress(entriesText))}}.dump();
}

// The events as recorded, and their names byte for byte (the JSON text
// replaces what is not UTF-8).
std::string eventsText(const Verification& v) {
  json out = json::array();
  std::string names;
  for (const auto& e : v.events) {
    out.push_back(e.toJson());
    // Two different names made of invalid bytes could look alike once the JSON text has replaced
    // those bytes, so the raw names are compared too. The newline keeps "a" and "b" apart from a
    // single "ab".
    names += e.name + '\n';
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace) + names;
}

// By default dump() throws on text that is not UTF-8, which the "%FF%FE" entry can bring into a
// decoded view. Replacing such bytes gives text that can still be compared.
std::string text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The plain form is the yardstick: the loop does not spell out a verdict for the texts, only that
// both forms agree on it. Since agreement alone does not show that the values are right, the end
// of the test pins them down for a batch of two.
TEST(BatchDecodeTest, CompressedEntriesDecodeAsTheSameEntriesSentPlain) {
  // The "e" text percent-decodes to {"n":1}. The fractions .5 and .25 are exact in binary, so the
  // time can later be compared with plain equality.
  const std::string entry = R"({"s":"S","n":"level_done","e":"%7B%22n%22%3A1%7D","t":1700000000.5,"lag":0.25})";
  const std::vector<std::string> texts = {
      "[]",
      "[" + entry + "]",
      "[" + entry + "," + entry + "]",
      // Spacing, members in any order, extra members of any kind, integers.
      " [ {\"lag\" : 0 , \"t\" : 17 , \"x\" : null , \"e\" : \"%7B%7D\" , \"n\" : \"a\" , \"s\" : \"\" , \"y\":true} ] ",
      R"([{"s":"S","n":"a","e":"%7B%7D","t":-1.5e3,"lag":-0,"z":[1,{"q":2}]}])",
      R"([{"s":"S","n":"a","e":"%7B%7D","t":18446744073709551616,"lag":1E-2}])",
      // Escapes and text past ASCII in names and values.
      R"([{"s":"S\u00e9","n":"a\"b","e":"%7B%7D","t":1,"lag":0}])",
      R"([{"\u0073":"S","n":"a","e":"%7B%7D","t":1,"lag":0}])",
      "[{\"s\":\"S\xc3\xa9\",\"n\":\"\xc3\xa9\",\"e\":\"%7B%7D\",\"t\":1,\"lag\":0}]",
      // A name given twice: the last one counts.
      R"([{"s":"S","n":"first","n":"second","e":"%7B%7D","t":1,"lag":0}])",
      // Names and arguments that are not UTF-8 once percent-decoded.
      R"([{"s":"S","n":"%FF%FE","e":"%7B%22a%22%3A%22%FF%22%7D","t":1,"lag":0}])",
      // Faults, each named with its entry's position.
      "[" + entry + R"(,{"s":"S","n":"a","e":"%7B%7D","t":1}])",
      "[" + entry + R"(,{"s":"S","n":"a","e":"%7B%7D","t":"1","lag":0}])",
      R"([{"s":1,"n":"a","e":"%7B%7D","t":1,"lag":0}])",
      R"([{"s":"S","n":"a","e":"%7B%7D","t":null,"lag":0}])",
      R"([{"s":"S","n":"a","e":"%7B%7D","t":{"x":1},"lag":0}])",
      R"([{"s":"S","n":"%G1","e":"%7B%7D","t":1,"lag":0}])",
      R"([{"s":"S","n":"a","e":"%7B","t":1,"lag":0}])",
      "[" + entry + ",3]",
      "[[]]",
      R"({"s":"S"})",
      R"("text")",
  };
  for (const auto& entries : texts) {
    SCOPED_TRACE(entries);
    // The texts must be valid JSON by themselves, because the plain form pastes them into a larger
    // object. A text such as "[{" would break that whole object there, but only the inner text in
    // the compressed form, and the two reasons could not match.
    ASSERT_FALSE(json::parse(entries, nullptr, false).is_discarded());
    const Verification compressed = verifyBatch(jz64(entries));
    const Verification plain = verifyBatch("{\"events\":" + entries + "}");
    EXPECT_EQ(compressed.accepted, plain.accepted);
    EXPECT_EQ(compressed.httpStatus, plain.httpStatus);
    EXPECT_EQ(compressed.reason, plain.reason);
    EXPECT_EQ(eventsText(compressed), eventsText(plain));
    // A missing "batch" reads as null on both sides, so refused requests go through the same
    // comparison as accepted ones.
    json batch = compressed.decoded.value("batch", json());
    if (compressed.accepted) {
      ASSERT_EQ(batch.value("form", ""), "jz64events");
      // The form is the one difference expected between the two views. It is checked first and
      // then overwritten in this copy, so that the remaining members can be compared as one text.
      batch["form"] = "events";
    }
    EXPECT_EQ(text(batch), text(plain.decoded.value("batch", json())));
  }
  // What was accepted holds the entries decoded.
  const Verification two = verifyBatch(jz64("[" + entry + "," + entry + "]"));
  // These two checks must stop the test on failure, since the lines after them index the second
  // event.
  ASSERT_TRUE(two.accepted) << two.reason;
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(two.events[1].name, "level_done");
  EXPECT_EQ(two.events[1].arguments, json({{"n", 1}}));
  // Positions count from 0, so the second entry has position 1 while the batch count is 2.
  EXPECT_EQ(two.events[1].batchPosition, 1);
  EXPECT_EQ(two.events[1].t, 1700000000.5);
  EXPECT_EQ(two.decoded["batch"]["count"], 2);
}

// The cases start from one good entry and mostly change a single thing about it or its wrapping.
// The full reason is compared, which shows the stage that refused: the container, the Base64, the
// zlib stream or the JSON inside it.
TEST(BatchDecodeTest, BrokenCompressedBatchesAreRefusedWithTheirReason) {
  const std::string entries = R"([{"s":"S","n":"a","e":"%7B%7D","t":1,"lag":0}])";
  const std::string deflated = zlibCompress(entries);
  const std::string b64 = base64Encode(deflated);
  // The Base64 text with its first character written as a \u escape.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(b64[0]));
  struct Case {
    const char* name;
    std::string e;
    size_t maxInflated;
    const char* reason;  // empty: accepted
  };
  // The size limit is inclusive: entries.size() passes and one byte less is refused. Cutting three
  // bytes off the stream reaches only into its four-byte checksum, so the data could still come
  // out whole, yet the batch must be refused. An extra byte after a complete stream is refused as
  // well.
  const std::vector<Case> cases = {
      {"plain", jz64(entries), 1 << 20, ""},
      {"spacing in the container", "{ \"jz64events\" : \"" + b64 + "\" }", 1 << 20, ""},
      {"an escape in the Base64", std::string("{\"jz64events\":\"") + escaped + b64.substr(1) + "\"}", 1 << 20, ""},
      {"exactly at the limit", jz64(entries), entries.size(), ""},
      {"one byte over the limit", jz64(entries), entries.size() - 1,
       "jz64events is not a zlib stream (or inflates too large)"},
      {"not Base64", R"({"jz64events":"@@not base64@@"})", 1 << 20, "jz64events is not Base64"},
      {"padding inside", R"({"jz64events":"eA==eA=="})", 1 << 20, "jz64events is not Base64"},
      {"not zlib", R"({"jz64events":"bm90IHpsaWI="})", 1 << 20,
       "jz64events is not a zlib stream (or inflates too large)"},
      {"truncated zlib", json{{"jz64events", base64Encode(deflated.substr(0, deflated.size() - 3))}}.dump(), 1 << 20,
       "jz64events is not a zlib stream (or inflates too large)"},
      {"bytes after the stream", json{{"jz64events", base64Encode(deflated + "x")}}.dump(), 1 << 20,
       "jz64events is not a zlib stream (or inflates too large)"},
      {"empty", R"({"jz64events":""})", 1 << 20, "jz64events is not a zlib stream (or inflates too large)"},
      {"zlib of non-JSON", jz64("[{"), 1 << 20, "jz64events does not hold JSON"},
      {"zlib of non-UTF-8", jz64("[\"\xff\"]"), 1 << 20, "jz64events does not hold JSON"},
      {"not text", R"({"jz64events":5})", 1 << 20, "jz64events is not text"},
      {"a second member", "{\"jz64events\":\"" + b64 + "\",\"x\":1}", 1 << 20,
       "batch e must hold exactly one of jz64events or events"},
      {"trailing text", "{\"jz64events\":\"" + b64 + "\"}x", 1 << 20, "batch e is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verification v = verifyBatch(c.e, c.maxInflated);
    EXPECT_EQ(v.accepted, *c.reason == '\0');
    EXPECT_EQ(v.reason, c.reason);
    // The good batch holds one entry and so gives one event; a refused batch must leave no events
    // behind.
    EXPECT_EQ(v.events.size(), v.accepted ? 1u : 0u);
  }
}

TEST(BatchDecodeTest, InflatingKeepsItsLimitsOnStreamAfterStream) {
  // A run of one letter compresses to a small fraction of its length, so it is the size of the
  // output, not of the input, that meets the limit.
  const std::string big(100000, 'a');
  const std::string z = zlibCompress(big);
  const std::string g = gzipCompress(big);
  // The same thread's inflater serves each call in turn, broken ones between.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(zlibInflate(z, big.size()), big);
    // Output past the limit gives no value at all, not the part that would have fitted.
    EXPECT_EQ(zlibInflate(z, big.size() - 1), std::nullopt);
    EXPECT_EQ(zlibInflate(z.substr(0, z.size() / 2), big.size()), std::nullopt);
    EXPECT_EQ(gzipInflate(g, big.size()), big);
    // The two formats have different headers, and neither function accepts the other's stream.
    EXPECT_EQ(zlibInflate(g, big.size()), std::nullopt);
    EXPECT_EQ(gzipInflate(z, big.size()), std::nullopt);
    // A valid stream of nothing fits a limit of 0 and gives an empty string. Empty input holds no
    // stream, so the next line expects no value even with room to spare.
    EXPECT_EQ(zlibInflate(zlibCompress(""), 0), std::string());
    EXPECT_EQ(zlibInflate("", 10), std::nullopt);
  }
}

}  // namespace
}  // namespace nuvari::service::testing
