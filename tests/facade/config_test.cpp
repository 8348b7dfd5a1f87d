// The configuration record: defaults, the global-property rules, the JSON
// text of its switches, and reads racing writes.
#include <gtest/gtest.h>

#include <thread>

#include "nuvari/config.h"

namespace {

// "<prefix><n>", built by appending (GCC 12 misreports "text" + string at -O3).
std::string numbered(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}


using nuvari::NuvariConfig;
using nuvari::NuvariGlobalProperty;

// For links, handlers and lists, EXPECT_FALSE asks whether a value is present at all, not whether
// it is empty. Global properties differ: they start as an empty list.
TEST(NuvariConfigTest, FreshConfigHasTheDefaults) {
  auto c = NuvariConfig::create("key", "secret");
  EXPECT_EQ(c->apikey(), "key");
  EXPECT_EQ(c->secret(), "secret");
  EXPECT_FALSE(c->clipboardAttribution());
  EXPECT_TRUE(c->skAdNetworkEnabled());
  EXPECT_FALSE(c->manualSkanConversionManagement());
  EXPECT_FALSE(c->supportAppExtension());
  EXPECT_FALSE(c->launchOptions());
  EXPECT_FALSE(c->userActivity());
  EXPECT_FALSE(c->openUrl());
  EXPECT_FALSE(c->nuvariLinksHandler());
  EXPECT_EQ(c->shortLinkResolveTimeOut(), 10);
  EXPECT_FALSE(c->supportedDomains());
  EXPECT_FALSE(c->espDomains());
  EXPECT_TRUE(c->globalProperties().empty());
  EXPECT_FALSE(c->conversionValueUpdatedCallback());
  EXPECT_FALSE(c->conversionValuesUpdatedCallback());
  EXPECT_EQ(c->waitForTrackingAuthorizationWithTimeoutInterval(), 0);
  EXPECT_FALSE(c->deviceAttributionCallback());
  EXPECT_FALSE(c->customNdid());
  EXPECT_FALSE(c->didSetNdidHandler());
  EXPECT_FALSE(c->ndidReceivedHandler());
  EXPECT_FALSE(c->appGroupName());
}

// The text is compared whole, which fixes the key order and the quoting: booleans and the interval
// are all written as JSON strings. The second half flips each switch, so a value tied to the wrong
// key would show up.
TEST(NuvariConfigTest, ToJsonStringReportsTheFourSwitchesAsText) {
  auto c = NuvariConfig::create("key", "secret");
  EXPECT_EQ(c->toJsonString(),
            R"({"skAdNetworkEnabled":"true","manualSkanConversionManagement":"false",)"
            R"("clipboardAttribution":"false","waitForTrackingAuthorizationWithTimeoutInterval":"0"})");
  c->setSkAdNetworkEnabled(false);
  c->setManualSkanConversionManagement(true);
  c->setClipboardAttribution(true);
  // A negative interval is kept and printed as it is, not raised to zero.
  c->setWaitForTrackingAuthorizationWithTimeoutInterval(-45);
  EXPECT_EQ(c->toJsonString(),
            R"({"skAdNetworkEnabled":"false","manualSkanConversionManagement":"true",)"
            R"("clipboardAttribution":"true","waitForTrackingAuthorizationWithTimeoutInterval":"-45"})");
}

TEST(NuvariConfigTest, AtMostFiveGlobalPropertiesUniqueByKeyInOrder) {
  NuvariConfig c("k", "s");
  c.setGlobalProperty("a", "1", false);
  c.setGlobalProperty("b", "2", false);
  c.setGlobalProperty("a", "3", true);  // replaces in place
  c.setGlobalProperty("c", "4", false);
  c.setGlobalProperty("d", "5", false);
  // Four entries after five calls, because the second "a" took over the existing slot. It also
  // kept the first position, as the next check shows.
  ASSERT_EQ(c.globalProperties().size(), 4u);
  EXPECT_EQ(c.globalProperties()[0], NuvariGlobalProperty("a", "3", true));
  c.setGlobalProperty("e", "6", false);
  c.setGlobalProperty("f", "7", false);  // a sixth key: ignored
  c.setGlobalProperty("a", "8", true);   // full: ignored even for a present key
  const auto props = c.globalProperties();
  ASSERT_EQ(props.size(), 5u);
  const char* keys[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(props[i].key(), keys[i]);
  // Still "3" and not "8": once five entries exist, even an update of a present key is turned
  // away. The same update worked earlier, when only two were stored.
  EXPECT_EQ(props[0].value(), "3");

  // The cut key is the key: a second call with another over-long key that
  // shares the first 200 characters replaces the entry.
  NuvariConfig d("k", "s");
  d.setGlobalProperty(std::string(250, 'k'), "x", false);
  d.setGlobalProperty(std::string(200, 'k') + "other", "y", false);
  ASSERT_EQ(d.globalProperties().size(), 1u);
  EXPECT_EQ(d.globalProperties()[0].key(), std::string(200, 'k'));
  EXPECT_EQ(d.globalProperties()[0].value(), "y");
}

TEST(NuvariGlobalPropertyTest, CutsToTwoHundredCharactersNeverSplittingOne) {
  const std::string e = "\xc3\xa9";              // 2 bytes
  const std::string face = "\xf0\x9f\x98\x80";   // 4 bytes
  // 199 letters plus one four-byte character make 200 characters but 203 bytes. Cutting at 200
  // bytes would keep a single byte of the face and leave invalid UTF-8.
  std::string mixed = std::string(199, 'a') + face + "tail";
  std::string repeatedFaces;
  // 250 faces are 1000 bytes. The expected 200 faces are 800 bytes, so the limit counts characters
  // and not bytes.
  for (int i = 0; i < 250; ++i) repeatedFaces += face;
  std::string expectedFaces;
  for (int i = 0; i < 200; ++i) expectedFaces += face;
  // Bytes that do not form a valid sequence count as one character each. In the truncated case,
  // 0xE2 announces three bytes but only two are there, so 0xE2 becomes the 200th character and
  // 0x82 is cut off.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"short", "key", "key"},
      {"exactly 200", std::string(200, 'x'), std::string(200, 'x')},
      {"250 ascii", std::string(250, 'x'), std::string(200, 'x')},
      {"multi-byte at the cut", mixed, std::string(199, 'a') + face},
      {"two-byte characters", [&] { std::string s; for (int i = 0; i < 300; ++i) s += e; return s; }(),
       [&] { std::string s; for (int i = 0; i < 200; ++i) s += e; return s; }()},
      {"four-byte characters", repeatedFaces, expectedFaces},
      {"invalid bytes count one each", std::string(300, '\xff'), std::string(200, '\xff')},
      {"stray continuation bytes", std::string(300, '\x80'), std::string(200, '\x80')},
      {"truncated sequence at the end", std::string(199, 'a') + "\xe2\x82", std::string(199, 'a') + "\xe2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text serves as key and value, so each row checks the limit on both.
    const NuvariGlobalProperty p(c.in, c.in, true);
    EXPECT_EQ(p.key(), c.out);
    EXPECT_EQ(p.value(), c.out);
    EXPECT_TRUE(p.overrideExisting());
  }
}

TEST(NuvariConfigTest, HandlersAreKeptAndCalledThroughCopies) {
  auto c = NuvariConfig::create("k", "s");
  // Starts at a value the callback is not given, so the later check proves that the callback ran.
  int64_t fine = -1;
  std::optional<int64_t> coarse;
  // The lambdas capture locals by reference, so they may be called only while this test is
  // running.
  c->setConversionValuesUpdatedCallback([&](int64_t f, std::optional<int64_t> co, bool) {
    fine = f;
    coarse = co;
  });
  std::string link;
  c->setNuvariLinksHandler([&](const nuvari::NuvariLinkParams& p) { link = p.getDeepLink().value_or(""); });
  c->conversionValuesUpdatedCallback()(12, 2, true);
  c->nuvariLinksHandler()(nuvari::NuvariLinkParams("app://x", std::nullopt, false, std::nullopt));
  EXPECT_EQ(fine, 12);
  EXPECT_EQ(coarse, 2);
  EXPECT_EQ(link, "app://x");
  // Assigning null clears the handler, and the getter then yields something that tests false.
  // Callers have to check before calling.
  c->setNuvariLinksHandler(nullptr);
  EXPECT_FALSE(c->nuvariLinksHandler());
}

// One thread keeps replacing values while this one reads them. Each read must give a complete
// value from some write, never a mixture, though which write it sees is left open.
TEST(NuvariConfigTest, ReadersSeeWholeOldOrNewValues) {
  auto c = NuvariConfig::create("k", "s");
  // Strings this long live on the heap in the common standard libraries, so an unguarded read
  // could meet freed or half-replaced storage. Uniform letters make a mixture easy to spot.
  const std::string a(1000, 'a'), b(1000, 'b');
  // Set before the writer starts, so the reader can insist on a or b. The domains get no such
  // first value, which is why the loop below also accepts their absence.
  c->setAppGroupName(a);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      c->setAppGroupName(i % 2 ? a : b);
      c->setEspDomains(std::vector<std::string>{i % 2 ? a : b});
      // Only the keys k0, k1 and k2 occur, so the list stays at three or fewer and later calls
      // replace entries.
      c->setGlobalProperty(numbered("k", i % 3), b, true);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The result is held in a local so that both comparisons look at one read. Calling the getter
    // twice could catch a on one side and b on the other and fail wrongly.
    const auto name = c->appGroupName();
    ASSERT_TRUE(name == a || name == b);
    const auto domains = c->espDomains();
    ASSERT_TRUE(!domains || (domains->size() == 1 && ((*domains)[0] == a || (*domains)[0] == b)));
    ASSERT_LE(c->globalProperties().size(), 3u);
  }
  writer.join();
}

}  // namespace
