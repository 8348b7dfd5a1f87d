// JSON text: the compact writer, the fallback writer `dump`, newZpJSON's
// choice between them, and the strict parser behind jsonStringToDictionary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using namespace std::string_literals;

// Hands dump a fresh string, since dump adds to what it is given. With `quote` set, numbers and
// booleans come out as quoted text (5 becomes "5"), while null stays bare.
std::string dumped(const Value& v, bool quote = false) {
  std::string out;
  dump(v, out, quote);
  return out;
}

// The keys are deliberately out of alphabetical order: "z" must stay first in the output, so a map
// that sorted its keys would fail here.
TEST(CompactJson, KindsOrderAndEscapes) {
  const Map m{{"z", "text"},
              {"a", 42},
              {"neg", -7},
              {"d", 1.5},
              {"t", true},
              {"f", false},
              {"n", Value()},
              {"l", List{1, "x", List{}}},
              {"m", Map{{"k", Map{}}}}};
  EXPECT_EQ(ZpUtils::dictionaryToJsonString(&m),
            R"({"z":"text","a":42,"neg":-7,"d":1.5,"t":true,"f":false,"n":null,"l":[1,"x",[]],"m":{"k":{}}})");

  // Pairs of input bytes and expected JSON text. The `s` suffix on "\0" keeps the zero byte, which
  // a plain literal would lose as its end. Literals such as "bad\xff" "byte" are split because a
  // hex escape would otherwise swallow the "b" that follows. A malformed byte becomes U+FFFD (EF
  // BF BD), so the three surrogate bytes give three of them.
  const std::pair<std::string, std::string> strings[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {"\x01\x1f"s, R"("\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"é€😀", "\"é€😀\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},               // truncated sequence
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& [in, out] : strings) {
    // The text is wrapped in a list because compactJson refuses a scalar at the top. A refusal is
    // an empty optional, which compares unequal to any string and so fails the check.
    EXPECT_EQ(compactJson(Value(List{in})), "[" + out + "]") << in;
  }
}

TEST(CompactJson, NumbersRoundTrip) {
  const double doubles[] = {0.1, -2.5e-300, 1e21, 123456789.125, std::numeric_limits<double>::max()};
  for (double d : doubles) {
    auto text = compactJson(Value(List{d}));
    ASSERT_TRUE(text);
    auto parsed = nlohmann::json::parse(*text);
    // Exact equality is intended: the writer must emit enough digits for a parser to get the same
    // double back. The digits themselves are not fixed here.
    EXPECT_EQ(parsed[0].get<double>(), d) << *text;
  }
  // Compared as text, because a detour through double would turn 9223372036854775807 into
  // 9223372036854775808.
  EXPECT_EQ(compactJson(Value(List{INT64_MIN, INT64_MAX})), "[-9223372036854775808,9223372036854775807]");
}

TEST(CompactJson, HostileTextAlwaysGivesValidJson) {
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    // The length runs from 0 to 63, so the empty key can occur too and must still count as one
    // entry.
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    Map m;
    m.set(s, s);
    const std::string text = ZpUtils::dictionaryToJsonString(&m);
    EXPECT_TRUE(nlohmann::json::accept(text)) << round;
    // Valid UTF-8 text comes back unchanged.
    auto back = ZpUtils::jsonStringToDictionary(text);
    ASSERT_TRUE(back.isMap());
    // Rejected text also gives a map, but an empty one; the size is what tells a successful parse
    // from a refusal.
    EXPECT_EQ(back.map()->size(), 1u);
  }
}

// One value that JSON cannot hold, even inside a nested list, discards the whole map. The
// resulting "{}" is the same text as for an empty map or a null pointer, so a caller cannot tell
// these apart.
TEST(CompactJson, UnserialisableGivesEmptyObjectText) {
  const Map withDate{{"d", Value::other("2024-01-01 00:00:00 +0000")}};
  const Map withNan{{"x", std::nan("")}};
  const Map withInf{{"x", List{std::numeric_limits<double>::infinity()}}};
  const Map empty;
  // The cast gives the list one element type; a bare nullptr beside the `const Map*` entries would
  // not compile.
  for (const Map* m : {&withDate, &withNan, &withInf, &empty, static_cast<const Map*>(nullptr)}) {
    EXPECT_EQ(ZpUtils::dictionaryToJsonString(m), "{}");
  }
  EXPECT_FALSE(compactJson(Value("scalar")));
  EXPECT_FALSE(isJsonDocument(Value(1)));
  EXPECT_TRUE(isJsonDocument(Value(List{Value()})));
  EXPECT_FALSE(isJsonDocument(Value(Map{{"a", List{Value::other("x")}}})));
}

TEST(Dump, Cases) {
  struct Case {
    Value value;
    bool quote;
    std::string expected;
  };
  // Unlike the compact writer, dump escapes "/", copies other control and malformed bytes as they
  // are, and writes booleans as 1 and 0. It also accepts infinity, so its output need not be valid
  // JSON.
  const Case cases[] = {
      {Value("a\nb/c"), false, R"("a\nb\/c")"},
      {Value("q\"\\\b\t\f\r"), false, R"("q\"\\\b\t\f\r")"},
      {Value("\x01\xff" "é"s), false, "\"\x01\xff" "é\""},   // other bytes copied unchanged
      {Value(5), true, R"("5")"},
      {Value(5), false, "5"},
      {Value(true), false, "1"},
      {Value(false), true, R"("0")"},
      {Value(0.1), false, "0.1"},
      {Value(-2.0), false, "-2"},
      {Value(std::numeric_limits<double>::infinity()), false, "inf"},
      {Value(), true, "null"},
      {Value(List{Value()}), false, "[null]"},
      {Value(List{1, "a", 2.5}), false, R"([1,"a",2.5])"},
      {Value(Map{{"5", 5}, {"k/", List{}}}), false, R"({"5":5,"k\/":[]})"},
      {Value::other("2024-01-01 00:00:00 +0000"), false, R"("2024-01-01 00:00:00 +0000")"},
      {Value(Map{}), false, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumped(c.value, c.quote), c.expected);
}

TEST(Dump, LongTextAcrossBufferChunks) {
  // Escapes that straddle the writer's 256-byte chunks must neither be lost
  // nor split.
  for (size_t n : {0u, 1u, 255u, 256u, 257u, 258u, 300u, 1000u}) {
    // "/" and "\n" put an escape at each position, "x/" at every second one. Whole units are added
    // until `n` is reached, so "x/" with n = 257 gives 258 bytes of input.
    for (const char* unit : {"a", "/", "\n", "x/"}) {
      std::string text, expected = "\"";
      while (text.size() < n) {
        text += unit;
        for (const char* p = unit; *p; ++p) expected += *p == '/' ? "\\/" : *p == '\n' ? "\\n" : std::string(1, *p);
      }
      expected += "\"";
      EXPECT_EQ(dumped(Value(text)), expected) << n << " " << unit;
    }
  }
}

// The slashes show which writer ran: the compact one leaves "a/b" alone, dump writes "a\/b". A
// single value the compact writer cannot take, or a scalar at the top, moves the whole document to
// dump.
TEST(NewZpJSON, ChoosesWriter) {
  EXPECT_EQ(newZpJSON(Value(Map{{"a/b", "c/d"}})), R"({"a/b":"c/d"})");
  EXPECT_EQ(newZpJSON(Value(Map{{"when", Value::other("2024-05-01 12:00:00 +0000")}, {"n", 1}})),
            R"({"when":"2024-05-01 12:00:00 +0000","n":1})");
  EXPECT_EQ(newZpJSON(Value(Map{{"d", Value::other("a/b")}})), R"({"d":"a\/b"})");
  EXPECT_EQ(newZpJSON(Value("top/level")), R"("top\/level")");
  EXPECT_EQ(newZpJSON(Value(7)), "7");
  EXPECT_EQ(newZpJSON(Value(List{std::nan("")})), "[nan]");
  EXPECT_EQ(newZpJSON(Value(List{Value()})), "[null]");
}

// Well-formed scalars such as 5 and true are refused as well, since the result must be an object
// or an array. The last case passes its length, 7, because the string would otherwise end at its
// zero byte after 5 characters.
TEST(JsonStringToDictionary, RejectedTextGivesEmptyMap) {
  const std::optional<std::string> cases[] = {
      std::nullopt, "", "   ", "null", "NULL", "not json", "{", "[1,", "{\"a\":}", "5", "\"s\"", "true",
      "{\"a\":1} trailing", "{\"a\":1}{}", "{'a':1}", "[1,]", "{\"a\":\"\xff\"}", "[\"\xc3\x28\"]",
      "{\"a\":1, // c\n}", "\xef\xbb\xbf{}x", "[\"\\ud800\"]", std::string("{\"a\":\0}", 7),
  };
  for (const auto& c : cases) {
    Value v = c ? ZpUtils::jsonStringToDictionary(std::string_view(*c)) : ZpUtils::jsonStringToDictionary(std::nullopt);
    EXPECT_EQ(v, Value(Map{})) << (c ? *c : "<absent>");
  }
}

// 18446744073709551615 does not fit a signed 64-bit integer and becomes a double, while smaller
// whole numbers stay integers. Of two equal keys the later value wins, so "dup" is 2.
TEST(JsonStringToDictionary, ParsesObjectsAndArraysKeepingOrderAndIntegers) {
  Value v = ZpUtils::jsonStringToDictionary(R"( {"z":1,"a":{"c":[true,null,1.5,"é"]},"big":18446744073709551615,"neg":-3,"dup":1,"dup":2} )");
  const Map expected{{"z", 1},
                     {"a", Map{{"c", List{true, Value(), 1.5, "é"}}}},
                     {"big", 18446744073709551615.0},
                     {"neg", -3},
                     {"dup", 2}};
  EXPECT_EQ(v, Value(expected));
  ASSERT_TRUE(v.get("z")->isInteger());

  EXPECT_EQ(ZpUtils::jsonStringToDictionary("[1,\"a\",{}]"), Value(List{1, "a", Map{}}));
  EXPECT_EQ(ZpUtils::jsonStringToDictionary("[]"), Value(List{}));
  EXPECT_EQ(ZpUtils::jsonStringToDictionary("{\"s\":\"\\u00e9\\n\\/\"}"), Value(Map{{"s", "é\n/"}}));
}

// Both oversized inputs are valid JSON, so limits must refuse them, and the nesting limit must act
// before recursion exhausts the stack. It has to lie between 500 levels, which are accepted, and
// 200000.
TEST(JsonStringToDictionary, DeepOrHugeInputIsRefusedNotCrashing) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(ZpUtils::jsonStringToDictionary(deep), Value(Map{}));
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(ZpUtils::jsonStringToDictionary(ok).isList());

  std::string wide = "{";
  for (int i = 0; i < 5000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";
  // The 5000 members are refused as a whole; a map cut short at some limit would fail here.
  EXPECT_EQ(ZpUtils::jsonStringToDictionary(wide), Value(Map{}));
}

// The comparison is byte for byte, so a document added here must already be in the writer's form:
// no spaces and numbers as it prints them. In the last one the nested JSON must stay a string.
TEST(JsonStringToDictionary, RoundTripsThroughTheCompactWriter) {
  const char* docs[] = {R"({"a":[1,2,{"b":null}],"c":"x\"y","d":-0.25,"e":false})", R"([[],{},"",0])",
                        R"({"e":"{\"nested\":\"json\"}"})"};
  for (const char* d : docs) EXPECT_EQ(compactJson(ZpUtils::jsonStringToDictionary(d)), std::string(d));
}

TEST(JsonStringToDictionary, HostileBytesNeverCrash) {
  std::mt19937 rng(3);
  // Mostly JSON's own characters, so that random strings get further into the parser than
  // arbitrary bytes would. The space is the sole whitespace in it, which the search for the first
  // character below relies on.
  const std::string alphabet = "{}[]:,\"\\0123456789.eE+-truefalsnl \x80\xff\xc3";
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 48, '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    Value v = ZpUtils::jsonStringToDictionary(s);
    EXPECT_TRUE(v.isMap() || v.isList());
    // The other parser serves as the judge: when it accepts a text that starts with neither "{"
    // nor "[", such as "5", the text is a valid scalar and must still give the empty map.
    if (nlohmann::json::accept(s) && (s.find_first_not_of(" ") != std::string::npos)) {
      auto first = s[s.find_first_not_of(" ")];
      if (first != '{' && first != '[') {
        EXPECT_EQ(v, Value(Map{}));
      }
    }
  }
}

}  // namespace
}  // namespace nuvari
