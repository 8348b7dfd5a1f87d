// Device keys: the factories that read answers and stored maps, equality
// and hashing.
#include <gtest/gtest.h>

#include "identity/zp_device_key.h"

namespace nuvari {
namespace {

// The expected pair is key space and unique id; nullopt means that no key may come out, and the
// signature is then not compared.
struct ResolveCase {
  const char* name;
  Map response;
  std::optional<std::pair<std::string, std::string>> expected;
  std::optional<std::string> signature;
};

TEST(ZpDeviceKeyTest, KeyFromResolveAnswer) {
  // An ndid becomes the unique id in the fixed key space "ndid"; a null one counts as absent and
  // leaves k/u to be used. Those need both parts as text, so the number 5 as u yields no key, and
  // neither does csign without an identity.
  const ResolveCase cases[] = {
      {"ndid wins over k/u", Map{{"ndid", "N"}, {"k", "A"}, {"u", "1"}, {"csign", "s"}},
       std::pair<std::string, std::string>{"ndid", "N"}, "s"},
      {"k and u", Map{{"k", "A"}, {"u", "1"}}, std::pair<std::string, std::string>{"A", "1"}, std::nullopt},
      {"null ndid falls back to k/u", Map{{"ndid", nullptr}, {"k", "A"}, {"u", "1"}},
       std::pair<std::string, std::string>{"A", "1"}, std::nullopt},
      {"only k", Map{{"k", "A"}}, std::nullopt, std::nullopt},
      {"only csign", Map{{"csign", "s"}}, std::nullopt, std::nullopt},
      {"non-text unique id", Map{{"k", "A"}, {"u", 5}}, std::nullopt, std::nullopt},
      {"stored ndid map has no answer fields", Map{{"keySpace", "ndid"}, {"uniqueId", "N"}}, std::nullopt,
       std::nullopt},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ZpDeviceKey> key = ZpDeviceKey::deviceKeyFromResolve(Value(c.response));
    // Stops the test on a mismatch, so that c.expected can be dereferenced below without a further
    // check.
    ASSERT_EQ(key.has_value(), c.expected.has_value());
    if (!key) continue;
    EXPECT_EQ(key->keySpace(), c.expected->first);
    EXPECT_EQ(key->uniqueId(), c.expected->second);
    EXPECT_EQ(key->signature(), c.signature);
    EXPECT_FALSE(key->canonical());
  }
  EXPECT_FALSE(ZpDeviceKey::deviceKeyFromResolve(Value(List{"k", "u"})));
  EXPECT_FALSE(ZpDeviceKey::deviceKeyFromResolve(Value("text")));
}

TEST(ZpDeviceKeyTest, KeyFromKnownEntryAndStoredMap) {
  std::optional<ZpDeviceKey> known = ZpDeviceKey::deviceKeyFromKnown(Value(Map{{"k", "B"}, {"v", "2"}}));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, ZpDeviceKey("B", "2"));
  // Known entries carry the id under "v", while resolve answers use "u"; the two forms are not
  // interchangeable.
  EXPECT_FALSE(ZpDeviceKey::deviceKeyFromKnown(Value(Map{{"k", "B"}, {"u", "2"}})));
  EXPECT_FALSE(ZpDeviceKey::deviceKeyFromKnown(Value(nullptr)));

  ZpDeviceKey original("ndid", "N");
  // The round trip goes through the long names keySpace and uniqueId that stored maps use, and the
  // signature must survive it too.
  original.setSignature(std::string("sig"));
  std::optional<ZpDeviceKey> back = ZpDeviceKey::deviceKeyFromDictionary(Value(original.toMap()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keySpace(), "ndid");
  EXPECT_EQ(back->uniqueId(), "N");
  EXPECT_EQ(back->signature(), "sig");
  EXPECT_FALSE(ZpDeviceKey::deviceKeyFromDictionary(Value(Map{{"keySpace", "ndid"}})));
}

TEST(ZpDeviceKeyTest, RandomKeysAreUpperCaseUuidsAndDistinct) {
  ZpDeviceKey a = ZpDeviceKey::ZPID();
  ZpDeviceKey b = ZpDeviceKey::ZPID();
  EXPECT_EQ(a.keySpace(), "ZPID");
  ASSERT_TRUE(a.uniqueId());
  EXPECT_EQ(a.uniqueId()->size(), 36u);
  // Looks for lower-case hex letters, since the digits and hyphens of a UUID have no case.
  EXPECT_EQ(a.uniqueId()->find_first_of("abcdef"), std::string::npos);
  EXPECT_FALSE(a == b);
}

TEST(ZpDeviceKeyTest, EqualityAndHashIgnoreSignatureAndFlag) {
  ZpDeviceKey a("A", "1");
  ZpDeviceKey b("A", "1");
  a.setSignature(std::string("one"));
  b.setSignature(std::string("two"));
  b.setCanonical(true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(ZpDeviceKey("A", "1") == ZpDeviceKey("A", "2"));
  EXPECT_FALSE(ZpDeviceKey("A", "1") == ZpDeviceKey("a", "1"));

  // a and b are equal, so three entries leave two; this relies on equal keys having equal hashes.
  ZpDeviceKeySet set{a, b, ZpDeviceKey("A", "2")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ZpDeviceKeyTest, SettersIgnoreNullAndEntriesReadBack) {
  ZpDeviceKey key("A", "1");
  key.setKeySpace(std::nullopt);
  key.setUniqueId(std::nullopt);
  key.setSignature(std::nullopt);
  EXPECT_EQ(key.keySpace(), "A");
  EXPECT_EQ(key.uniqueId(), "1");
  EXPECT_FALSE(key.objectForKey("signature"));
  // The canonical entry has three states: absent until first set, then 1 or 0. canonical() reads
  // false both for a key never marked and for one set to false.
  EXPECT_FALSE(key.objectForKey("canonical"));
  key.setCanonical(true);
  EXPECT_EQ(key.objectForKey("canonical"), Value(1));
  key.setCanonical(false);
  EXPECT_EQ(key.objectForKey("canonical"), Value(0));
  EXPECT_FALSE(key.canonical());
  EXPECT_EQ(key.objectForKey("keySpace"), Value("A"));
  EXPECT_FALSE(key.objectForKey("other"));
  EXPECT_NE(key.description().find("uniqueId = 1"), std::string::npos);
}

}  // namespace
}  // namespace nuvari
