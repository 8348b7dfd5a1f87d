// The URL pieces the start operations read: the query handed to the
// deferred-deep-link resolution, its items, and the host of a referral.
#include <gtest/gtest.h>

#include "facade/url_parts.h"

namespace nuvari::facade {
namespace {

// Names keep their case, so Referrer and referrer stay two items. The fragment is cut off and
// takes no part in the query.
TEST(UrlPartsTest, QueryIsDecodedAndItemsKeepTheirOrder) {
  const UrlQuery q = parseQuery("myapp://open/path?Referrer=abc&referrer=def&x=a%20b&flag#frag");
  ASSERT_TRUE(q.decodedQuery);
  EXPECT_EQ(*q.decodedQuery, "Referrer=abc&referrer=def&x=a b&flag");
  ASSERT_EQ(q.items.size(), 4u);
  EXPECT_EQ(q.items[0].first, "Referrer");
  EXPECT_EQ(q.items[0].second.value_or(""), "abc");
  EXPECT_EQ(q.items[2].second.value_or(""), "a b");
  // A name without an equals sign has no value at all, which differs from an empty one.
  EXPECT_FALSE(q.items[3].second.has_value());
}

TEST(UrlPartsTest, NoQueryAndBrokenEscapes) {
  EXPECT_FALSE(parseQuery("https://example.com/path").decodedQuery.has_value());
  // A bare question mark gives a query that is present but empty; the fallback "x" would expose a
  // missing one.
  EXPECT_EQ(parseQuery("https://e.com/?").decodedQuery.value_or("x"), "");
  // Escapes with non-hex digits or cut short pass through unchanged.
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecode("%41%62"), "Ab");
}

TEST(UrlPartsTest, Hosts) {
  struct Case {
    const char* url;
    const char* host;
  };
  // User info, port and IPv6 brackets are dropped and the host is lowercased.
  const Case cases[] = {{"myapp://zprefer/x?y=1", "zprefer"},
                        {"https://user@Example.COM:8443/p", "example.com"},
                        {"http://[::1]:80/", "::1"},
                        {"no-scheme/zprefer", ""},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace nuvari::facade
