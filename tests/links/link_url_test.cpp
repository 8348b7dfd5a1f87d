// Reading link texts: scheme, host and query through libcurl's URL parser,
// query items split and decoded, and hostile texts that must give a defined
// answer.
#include "links/link_url.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvari::links {
namespace {

// Each row pairs a text with the parts parseUrl must report. The scheme comes back in lower case
// while the host keeps its letters as written; user info and port are left out of the host, and
// IPv6 brackets stay. A "?" behind "#" belongs to the fragment, so no query is found, whereas a
// bare "?" gives an empty one.
TEST(LinkUrlTest, PartsOfLinkTexts) {
  struct Case {
    // A std::string, because the last row holds a NUL byte: 15 characters, the NUL and "?x=1" make
    // up its 20 bytes.
    std::string text;
    bool parses;
    const char* scheme;
    const char* host;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"https://Go.Nuvari.Test/abc?_dl=x&b", true, "https", "Go.Nuvari.Test", "_dl=x&b"},
      {"myapp://open/path?x=1#frag", true, "myapp", "open", "x=1"},
      {"myapp://?x=1", true, "myapp", "", "x=1"},
      {"HTTPS://user:pw@h.test:8443/p?q", true, "https", "h.test", "q"},
      {"http://[::1]:80/x?y", true, "http", "[::1]", "y"},
      {"https://h.test/#?not-a-query", true, "https", "h.test", std::nullopt},
      {"https://h.test/p", true, "https", "h.test", std::nullopt},
      {"https://h.test/?", true, "https", "h.test", ""},
      {"go.nuvari.test/abc?_dl=x", false, "", "", std::nullopt},  // no scheme
      {"https://h.test/a b", false, "", "", std::nullopt},
      {"https://ex ample.test/", false, "", "", std::nullopt},
      {"", false, "", "", std::nullopt},
      {std::string("https://h.test/\0?x=1", 20), false, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<LinkUrl> url = parseUrl(c.text);
    ASSERT_EQ(url.has_value(), c.parses) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
  }
}

TEST(LinkUrlTest, TextWithoutSchemeReadsAsHttps) {
  EXPECT_FALSE(hasScheme("go.nuvari.test/abc?_dl=x"));
  EXPECT_TRUE(hasScheme("myapp://x"));
  EXPECT_TRUE(hasScheme("https://h.test/a b"));  // a scheme, though no URL
  const std::optional<LinkUrl> url = parseUrlAssumingHttps("go.nuvari.test/abc?_dl=x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text, "https://go.nuvari.test/abc?_dl=x");
  EXPECT_EQ(url->host, "go.nuvari.test");
  EXPECT_EQ(parseUrlAssumingHttps("myapp://h/p")->text, "myapp://h/p");
}

TEST(LinkUrlTest, QueryItemsAreSplitAndDecoded) {
  // Splitting comes before decoding and uses the first "=", so "v=1=2" keeps "1=2". The empty
  // piece in "&&" gives no item, and "+" stays a plus.
  const QueryItems items = queryItems("Referrer=abc&referrer=def&x=a%20b+c&flag&&e=&%5Fdl=m%3A%2F%2Fp&v=1=2");
  const QueryItems expected = {
      {"Referrer", "abc"}, {"referrer", "def"}, {"x", "a b+c"}, {"flag", std::nullopt},
      {"e", ""},           {"_dl", "m://p"},    {"v", "1=2"}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(valueForKey("referrer", items), "def");
  EXPECT_EQ(valueForKey("flag", items), std::nullopt);
  EXPECT_EQ(valueForKey("missing", items), std::nullopt);
  // An escape needs two hex digits: "%zz", "%4" and the last "%" stay as they are, while "%41" and
  // "%62" become "A" and "b".
  EXPECT_EQ(percentDecode("%zz%4%41%62%"), "%zz%4Ab%");
  EXPECT_EQ(percentDecode("%00x"), std::string("\0x", 2));
}

TEST(LinkUrlTest, HostileTextsGiveDefinedAnswers) {
  const std::string huge = "https://go.nuvari.test/" + std::string(1 << 20, 'a') + "?_dl=x";
  const std::optional<LinkUrl> big = parseUrl(huge);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->query, "_dl=x");
  EXPECT_FALSE(parseUrl("https://go.nuvari.test/?" + std::string(9'000'000, 'a')));  // beyond libcurl's limit

  std::string many = "https://go.nuvari.test/?";
  // Only 100 different keys occur, so the count of 20000 shows that duplicates are kept and that
  // the trailing "&" adds nothing.
  for (int i = 0; i < 20000; ++i) many += "k" + std::to_string(i % 100) + "=v" + std::to_string(i) + "&";
  ASSERT_TRUE(parseUrl(many));
  EXPECT_EQ(queryItems(*parseUrl(many)).size(), 20000u);

  const std::string badUtf8 = "https://go.nuvari.test/\xff\xfe?_dl=\xc3\x28%ff";
  const std::optional<LinkUrl> bad = parseUrl(badUtf8);
  ASSERT_TRUE(bad);
  // Decoding works on bytes without checking UTF-8: "%ff" becomes one byte and the broken pair
  // before it passes through.
  EXPECT_EQ(valueForKey("_dl", queryItems(*bad)), std::string("\xc3\x28\xff"));

  // Malformed texts: no URL, or one without a host.
  for (const char* text : {"://", "https://:99999/", "[::1", "http://[::1/"})
    EXPECT_FALSE(parseUrlAssumingHttps(text)) << text;
  for (const char* text : {"https://", "?&=&="}) {
    const std::optional<LinkUrl> url = parseUrlAssumingHttps(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->host, "") << text;
  }
  EXPECT_EQ(queryItems("=&=="), (QueryItems{{"", ""}, {"", "="}}));
}

}  // namespace
}  // namespace nuvari::links
