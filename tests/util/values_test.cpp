// Value helpers: empty-or-null, percent-encoding, SHA-1 hex, Base64, hex
// text, the timestamp and NuvariMutableDictionary.
#include <gtest/gtest.h>

#include <random>

#include "support/sandbox.h"
#include "util/hex.h"
#include "util/mutable_dictionary.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using namespace std::string_literals;

// Text counts as empty when it holds nothing but spaces and tabs; a line feed is not blank here.
// "null" matches in any letter case but untrimmed, so " null " is ordinary text.
TEST(IsEmptyOrNull, TextCases) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The `s` suffix on the last entry keeps its zero byte. Without it the text would be empty and
  // the expected result would be true.
  const Case cases[] = {
      {"", true},        {"   ", true},      {"\t \t", true},   {"null", true},  {"NULL", true},
      {"Null", true},    {"nUlL", true},     {" null ", false}, {"\n", false},   {"0", false},
      {"false", false},  {"nul", false},     {"nulll", false},  {"x", false},    {" a ", false},
      {"\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    // The three overloads must agree on the same text, whichever form a caller holds.
    EXPECT_EQ(ZpUtils::isEmptyOrNull(std::string_view(c.text)), c.expected);
    EXPECT_EQ(ZpUtils::isEmptyOrNull(std::optional<std::string>(c.text)), c.expected);
    const Value v(c.text);
    EXPECT_EQ(ZpUtils::isEmptyOrNull(&v), c.expected);
  }
}

TEST(IsEmptyOrNull, AbsentNullAndOtherKinds) {
  EXPECT_TRUE(ZpUtils::isEmptyOrNull(static_cast<const Value*>(nullptr)));
  EXPECT_TRUE(ZpUtils::isEmptyOrNull(std::optional<std::string>()));
  const Value null;
  EXPECT_TRUE(ZpUtils::isEmptyOrNull(&null));
  // None of these is text or null, so none counts as empty, not even zero, false or an empty
  // container.
  for (const Value& v : {Value(0), Value(false), Value(0.0), Value(Map{}), Value(List{}), Value::other("")}) {
    EXPECT_FALSE(ZpUtils::isEmptyOrNull(&v));
  }
}

// An absent object becomes a null Value, so the result can be stored without a check for a missing
// pointer.
TEST(ObjectOrNull, CopiesOrGivesNullMarker) {
  EXPECT_TRUE(ZpUtils::ObjectOrNull(nullptr).isNull());
  const Value v("x");
  EXPECT_EQ(ZpUtils::ObjectOrNull(&v), Value("x"));
}

TEST(CreateUrlencode, Cases) {
  // A space becomes %20, not "+", and non-ASCII text is escaped byte by byte, so "é" gives %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c=d/é", "a%20b%26c%3Dd%2F%C3%A9"},
      {"-._~", "-._~"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {"!*'();:@&=+$,/?%#[]{}", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%7B%7D"},
      {"\x00\x7f\xff"s, "%00%7F%FF"},
      {"{\"a\":1}", "%7B%22a%22%3A1%7D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZpUtils::createUrlencode(in), out) << in;
}

TEST(CreateUrlencode, EveryByteIsUnreservedOrUpperCaseEscape) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string enc = ZpUtils::createUrlencode(all);
  // Decode by hand and compare: the encoding is lossless and uses only the
  // unreserved characters and %XX with upper-case digits.
  std::string decoded;
  for (size_t i = 0; i < enc.size(); ++i) {
    const char c = enc[i];
    if (c == '%') {
      // Checks that two digits follow the "%" before they are read. The subtraction cannot wrap,
      // because inside the loop `enc` has at least one character.
      ASSERT_LE(i + 2, enc.size() - 1);
      const std::string hex = enc.substr(i + 1, 2);
      ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
      decoded.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      // Skips the two digits; the loop's own step then passes the last of them. For "%2F" at index
      // 0, `i` becomes 2 and then 3.
      i += 2;
    } else {
      // The cast matters: std::isalnum is undefined for negative values, which a plain char can
      // hold.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') << c;
      decoded.push_back(c);
    }
  }
  EXPECT_EQ(decoded, all);
}

TEST(Sha1Hex, KnownDigests) {
  EXPECT_EQ(ZpUtils::getSHA1HexFromString(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(ZpUtils::getSHA1HexFromString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // This message has 56 bytes. With the padding byte and the 8-byte length it no longer fits one
  // 64-byte block, so it exercises a second block.
  EXPECT_EQ(ZpUtils::getSHA1HexFromString("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Hashing and hex conversion as separate steps must give the same text as the combined call.
  EXPECT_EQ(ZpUtils::getSHA1Hex(ZpUtils::getSHA1("abc")), ZpUtils::getSHA1HexFromString("abc"));
}

TEST(Base64, EncodeRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ZpUtils::base64Encode(in), out);
    // Leaves out the empty text, which does not round-trip: it encodes to "", and decoding ""
    // gives no value.
    if (out.size() >= 4) {
      EXPECT_EQ(ZpUtils::base64Decode(out), in) << out;
    }
  }
}

// Line feeds are removed first, and fewer than 4 remaining characters give no value. After that
// whole groups of 4 are decoded and a rest is dropped, so "Zm9vYmE" gives "foo".
TEST(Base64, DecodeCases) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"Zg", std::nullopt},
      {"Zg\n\n", std::nullopt},          // fewer than 4 characters once line feeds are gone
      {"Zg==", "f"},
      {"Zm9v\nYmFy\n", "foobar"},
      {"Zm\n9v", "foo"},
      {"Zm9vY", "foo"},                  // incomplete trailing group ignored
      {"Zm9vYmE", "foo"},
      {"****", "\0\0\0"s},               // characters outside the alphabet count as 0
  };
  for (const auto& c : cases) EXPECT_EQ(ZpUtils::base64Decode(c.text), c.expected) << c.text;
}

TEST(Base64, AllBytesRoundTripAndHostileTextStaysInBounds) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // 256 bytes are 85 groups of three and one byte over, so this round trip also passes through
  // "==" padding.
  EXPECT_EQ(ZpUtils::base64Decode(ZpUtils::base64Encode(all)), all);

  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, '\0');
    // About one character in four is "=" or a line feed, far more than random bytes would give, so
    // padding in odd places is common.
    for (char& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? "=\n"[rng() % 2] : rng() % 256);
    auto out = ZpUtils::base64Decode(text);
    size_t kept = 0;
    // Counts what is left once line feeds are gone, the number on which the decoder's minimum of 4
    // is based.
    for (char ch : text) kept += ch != '\n';
    if (kept < 4) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      // Each whole group gives at most 3 bytes. The division comes first on purpose: 10 kept
      // characters are 2 groups, so at most 6 bytes.
      EXPECT_LE(out->size(), kept / 4 * 3);
    }
  }
}

// Two lower-case digits per byte, with leading zeros kept. The first input needs its `s` suffix,
// as it begins with a zero byte.
TEST(Hex, ToNSString) {
  EXPECT_EQ(toNSString("\x00\xab\xff"s), "00abff");
  EXPECT_EQ(toNSString(""), "");
  EXPECT_EQ(toNSString("\x01\x23\x45\x67\x89\xab\xcd\xef"), "0123456789abcdef");
}

TEST(BoolToString, Both) {
  EXPECT_EQ(ZpUtils::boolToString(true), "true");
  EXPECT_EQ(ZpUtils::boolToString(false), "false");
}

TEST(CurrentUnixTimestamp, FromPlatformClockFractionCutOff) {
  platform::LinuxSettings settings;
  settings.timeScale = 0;
  settings.clockStart = 1700000000.75;
  testing::Sandbox sandbox(settings);
  EXPECT_EQ(ZpUtils::getCurrentUnixTimestamp(), 1700000000);
  sandbox.platform().clock->advance(10.5);
  // The clock itself keeps its fraction: 1700000000.75 + 10.5 is 1700000011.25, cut to ...011.
  // Adding to the already cut value would give ...010.
  EXPECT_EQ(ZpUtils::getCurrentUnixTimestamp(), 1700000011);
}

TEST(MutableDictionary, IgnoresEmptyOrNullKeysAndValues) {
  NuvariMutableDictionary d;
  d.setObject(Value("1"), "a");
  const std::pair<Value, std::string> ignored[] = {
      {Value(""), "b"}, {Value("null"), "b"}, {Value("  "), "b"}, {Value(), "b"}, {Value("x"), ""}, {Value("x"), "NULL"},
  };
  // Either an empty value or an empty key is enough for the call to be ignored, without an error
  // and without touching "a".
  for (const auto& [v, k] : ignored) d.setObject(v, k);
  EXPECT_EQ(d.dictionary(), (Map{{"a", "1"}}));

  d.setObject(Value("0"), "z");
  d.setObject(Value(Map{}), "m");   // only text is tested for emptiness
  d.setObject(Value("2"), "a");     // replaces in place
  EXPECT_EQ(d.dictionary(), (Map{{"a", "2"}, {"z", "0"}, {"m", Map{}}}));

  // Replaces the whole content: "a", "z" and "m" are gone afterwards, not merged with the new key.
  d.setDictionary(Map{{"q", 1}});
  EXPECT_EQ(d.dictionary(), (Map{{"q", 1}}));
}

}  // namespace
}  // namespace nuvari
