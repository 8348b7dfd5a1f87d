/*
 * Checks that Value trees survive encoding to XML and binary property lists, and that one decoder,
 * decodePropertyList, reads both forms and answers an empty optional for input it refuses. The
 * tree from sample() is the seed for the round trip, the truncated inputs and the random
 * mutations. The deeply nested, cyclic and shared-reference documents are assembled byte by byte,
 * so they reach the decoder without passing through an encoder.
 */
#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nuvari::platform {
namespace {

// Covers text, integers, a fraction, booleans, a date, raw bytes, a list and nested maps. The
// round-trip test expects "status" first and "empty" last, so new entries belong between them.
Value sample() {
  Map inner{{"scheme", "demo"}, {"count", 3}};
  Map m;
  m.set("status", "ok");
  m.set("negative", -42);
  // 2^40 does not fit in 32 bits, so a narrowing encoder or decoder would show up here.
  m.set("big", int64_t{1} << 40);
  m.set("ratio", 0.25);
  m.set("yes", true);
  m.set("no", false);
  m.set("when", Value::other("2024-05-01T12:00:00Z"));
  // The length 3 is needed because the text starts with a NUL; without it the string would come
  // out empty. The byte 0xff is not valid UTF-8, so this cannot travel as XML text.
  m.set("blob", std::string("\x00\xff\x01", 3));
  // Mixes a two-byte UTF-8 character with the characters XML has to escape.
  m.set("text", "caf\xc3\xa9 & <tag>");
  m.set("list", List{1, "two", Value(inner)});
  m.set("empty", Map{});
  return Value(std::move(m));
}

TEST(PropertyList, XmlAndBinaryRoundTripKeepKindsAndOrder) {
  const Value v = sample();
  // The decoder is not told which form it gets; it must recognise XML or binary from the bytes.
  for (const std::string& bytes : {encodePropertyListXml(v), encodePropertyListBinary(v)}) {
    ASSERT_FALSE(bytes.empty());
    auto back = decodePropertyList(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
    std::vector<std::string> keys;
    // Order is checked by walking the map, so it does not depend on whether Value's equality looks
    // at order.
    for (const auto& [k, _] : *back->map()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "status");
    EXPECT_EQ(keys.back(), "empty");
  }
}

TEST(PropertyList, DecodesHandWrittenXml) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.acme.app</string>"
      "<key>n</key><integer>-7</integer>"
      "<key>d</key><date>2001-01-01T00:00:10Z</date>"
      "<key>raw</key><data>AAEC</data>"
      "<key>types</key><array><dict><key>CFBundleURLSchemes</key><array><string>a</string></array></dict></"
      "array>"
      "</dict></plist>";
  auto v = decodePropertyList(xml);
  // Stops here on failure, since the lookups below go through v without further checks.
  ASSERT_TRUE(v && v->isMap());
  EXPECT_EQ(v->get("CFBundleIdentifier")->stringOr(""), "com.acme.app");
  EXPECT_EQ(v->get("n")->integer(), -7);
  // A date comes back as an Other value carrying its ISO text, not as a string.
  ASSERT_TRUE(v->get("d")->isOther());
  EXPECT_EQ(v->get("d")->other()->description, "2001-01-01T00:00:10Z");
  // Base64 AAEC is the three bytes 00 01 02; the explicit length keeps the leading NUL.
  EXPECT_EQ(*v->get("raw")->string(), std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(v->get("types")->list()->at(0).get("CFBundleURLSchemes")->isList());
}

TEST(PropertyList, NullsAreLeftOutAndTopLevelNullIsEmptyDictionary) {
  // A null map entry takes its key with it, and a null list element closes the gap: the
  // two-element list comes back as {1}, so later positions shift.
  Map m{{"a", Value()}, {"b", List{Value(), 1}}};
  auto back = decodePropertyList(encodePropertyListBinary(Value(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(Map{{"b", List{1}}}));
  auto empty = decodePropertyList(encodePropertyListXml(Value()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Value(Map{}));
}

TEST(PropertyList, MapKeyThatIsNoTextIsWrittenAsText) {
  // A binary list may carry a key of raw bytes (an 8-bit string); written
  // back, it becomes text that both forms read again.
  const Value raw(Map{{std::string("a\x9d\x8c"), 1}, {"ok", std::string("\x9d")}});
  // The stray bytes 9d and 8c each become U+FFFD (EF BF BD), so the key grows from 3 to 7 bytes.
  // The same kind of byte in a value stays as it is, because values can be written as data.
  const Value expected(Map{{std::string("a\xEF\xBF\xBD\xEF\xBF\xBD"), 1}, {"ok", std::string("\x9d")}});
  // An empty optional is unequal to any Value, so a failed decode fails the comparison too.
  EXPECT_EQ(decodePropertyList(encodePropertyListBinary(raw)), expected);
  EXPECT_EQ(decodePropertyList(encodePropertyListXml(raw)), expected);
}

TEST(PropertyList, IsoDates) {
  EXPECT_EQ(isoDateText(0), "1970-01-01T00:00:00Z");
  // 31 years with 8 leap days are 11323 days, times 86400 seconds gives 978307200.
  EXPECT_EQ(parseIsoDateText("2001-01-01T00:00:00Z"), int64_t{978307200});
  // Covers empty text, a day the month does not have, a space instead of T, a missing Z and a
  // letter in the year.
  for (const char* bad :
       {"", "2001-02-30T00:00:00Z", "2001-01-01 00:00:00Z", "2001-01-01T00:00:00", "x001-01-01T00:00:00Z"})
    EXPECT_FALSE(parseIsoDateText(bad).has_value()) << bad;
  // An Other value that is not a date travels as its text.
  auto back = decodePropertyList(encodePropertyListXml(Value(List{Value::other("<NSObject 0x1>")})));
  ASSERT_TRUE(back);
  // The kind is not kept here: an Other goes in and a plain string comes out.
  EXPECT_EQ(back->list()->at(0), Value("<NSObject 0x1>"));
}

// The tags balance at any depth, so a refusal comes from the nesting and not from broken syntax.
std::string deepXml(int depth) {
  std::string s = "<plist>";
  for (int i = 0; i < depth; ++i) s += "<array>";
  for (int i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>";
}

// A binary plist whose every object is an array holding the next one
// (written by hand, so that no encoder needs to recurse that deep).
std::string deepBinary(uint32_t depth, bool cycle) {
  // The layout is an 8-byte header, 5-byte objects (marker plus 4-byte reference), the offset
  // table and a 32-byte trailer. Object i therefore starts at 8 + 5 * i.
  std::string body = "bplist00";
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<uint32_t>(body.size()));
    body.push_back(static_cast<char>(0xA1));  // array of one
    // With depth 3 the references are 1, 2 and then 0 for a cycle. Without a cycle the last
    // reference is provisional and is cut off below.
    const uint32_t next = (i + 1 < depth) ? i + 1 : (cycle ? 0 : i);
    // Big-endian, four bytes wide to match the reference size in the trailer; object numbers near
    // 100000 would not fit in two.
    for (int b = 3; b >= 0; --b) body.push_back(static_cast<char>((next >> (8 * b)) & 0xFF));
  }
  if (!cycle) {  // the last object becomes an empty array
    body[offsets.back()] = static_cast<char>(0xA0);
    body.resize(offsets.back() + 1);
  }
  // Must be taken after the trimming above, because the table begins where the objects end.
  const auto table = static_cast<uint64_t>(body.size());
  for (uint32_t off : offsets)
    for (int b = 3; b >= 0; --b) body.push_back(static_cast<char>((off >> (8 * b)) & 0xFF));
  // Bytes 16 to 23 stay zero, which makes object 0 the root.
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offset size
  trailer[7] = 4;  // reference size
  // Writes the object count to bytes 8 to 15 and the table's position to 24 to 31, lowest byte
  // last: a count of 100 puts 100 in byte 15.
  for (int b = 0; b < 8; ++b) {
    trailer[8 + 7 - b] = static_cast<char>((uint64_t{depth} >> (8 * b)) & 0xFF);
    trailer[24 + 7 - b] = static_cast<char>((table >> (8 * b)) & 0xFF);
  }
  return body + trailer;
}

TEST(PropertyList, HostileInputGivesNullopt) {
  const std::string good = encodePropertyListBinary(sample());
  const std::string goodXml = encodePropertyListXml(sample());
  // The run of 0xff bytes also fills the trailer, giving it the largest possible sizes, counts and
  // offsets. Cutting one byte off the good list shifts its trailer by one position, while cutting
  // half loses it altogether.
  const std::vector<std::string> cases = {
      "",
      "not a plist",
      "bplist00",
      "bplist00" + std::string(40, '\xff'),
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),
      goodXml.substr(0, goodXml.size() / 2),
      "<plist><dict><string>a</string><string>b</string></dict></plist>",
      "<plist><integer>12",
      deepXml(100000),
      deepBinary(100000, false),
      deepBinary(64, true),
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_FALSE(decodePropertyList(cases[i]).has_value()) << "case " << i;
  // Moderately deep input is fine.
  EXPECT_TRUE(decodePropertyList(deepBinary(100, false)).has_value());
  // Depth 100 must pass and 100000 must fail; the exact limit between them is left open.
  EXPECT_TRUE(decodePropertyList(deepXml(100)).has_value());
}

TEST(PropertyList, BinaryWithSharedReferencesCannotExplode) {
  // Object i is an array holding object i+1 twice: 2^60 nodes when expanded.
  const uint32_t n = 60;
  std::string body = "bplist00";
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < n; ++i) {
    offsets.push_back(static_cast<uint32_t>(body.size()));
    if (i + 1 == n) {
      // Ending in an empty array leaves no cycle, and 60 levels are fewer than the 100 accepted
      // above, so the refusal has to come from the expanded size.
      body.push_back(static_cast<char>(0xA0));
    } else {
      body.push_back(static_cast<char>(0xA2));
      body.push_back(static_cast<char>(i + 1));
      body.push_back(static_cast<char>(i + 1));
    }
  }
  // The objects take 59 * 3 + 1 = 178 bytes, so the table starts at 186. One-byte offsets hold
  // only while this stays within 255, which limits n to 83.
  const auto table = static_cast<char>(body.size());
  for (uint32_t off : offsets) body.push_back(static_cast<char>(off));
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(n);
  trailer[31] = table;
  EXPECT_FALSE(decodePropertyList(body + trailer).has_value());
}

TEST(PropertyList, MutatedBytesNeverCrash) {
  const std::string seeds[] = {encodePropertyListBinary(sample()), encodePropertyListXml(sample())};
  // A constant seed repeats the same mutations on every run.
  std::mt19937 rng(12345);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng() & 0xFF);
      // Comes after the flips because it may leave the string empty, and the flips take a
      // remainder by its size.
      if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      // Any result is fine (ASan checks memory); what decodes must encode again.
      if (auto v = decodePropertyList(bytes)) {
        EXPECT_FALSE(encodePropertyListBinary(*v).empty());
      }
    }
  }
}

}  // namespace
}  // namespace nuvari::platform
