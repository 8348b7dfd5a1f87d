// Recognising the service's links, pulling deep links out of them, and
// presenting them to the app's handler.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "links/links_fixture.h"
#include "platform/platform.h"

namespace nuvari::testing {
namespace {

using ::nuvari::NuvariLinksUtils;

// A deep link comes from "_ios_dl" when that item has a value, whatever its position, and
// otherwise from "_dl"; the passthrough comes from "_p". An empty value still counts as a value,
// so "_dl=" gives an empty deep link and not nullopt.
TEST_F(LinksTest, DeepLinkAndPassthroughOfLinkTexts) {
  struct Case {
    const char* link;
    std::optional<std::string> deeplink;
    std::optional<std::string> passthrough;
  };
  const Case cases[] = {
      {"https://go.nuvari.test/x?_dl=app%3A%2F%2Fb&_ios_dl=app%3A%2F%2Fa&_p=pt", "app://a", "pt"},
      {"https://go.nuvari.test/x?_dl=app://b", "app://b", std::nullopt},
      {"https://go.nuvari.test/x?_DL=app://b&_P=pt", std::nullopt, std::nullopt},  // names are exact
      {"https://go.nuvari.test/x?_ios_dl&_dl=app://b", "app://b", std::nullopt},   // an item without value
      {"https://go.nuvari.test/x?_dl=a&_dl=b&_p=1&_p=2", "a", "1"},                // the first one counts
      {"https://go.nuvari.test/x?_dl=", "", std::nullopt},
      {"go.nuvari.test/x?_dl=app://c", "app://c", std::nullopt},  // no scheme reads as https
      {"https://go.nuvari.test/x", std::nullopt, std::nullopt},
      {"https://go.nuvari.test/x#?_dl=app://frag", std::nullopt, std::nullopt},
      {"not a url?_dl=x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NuvariLinksUtils::extractDeeplink(c.link), c.deeplink) << c.link;
    EXPECT_EQ(NuvariLinksUtils::extractPassthroughFromLink(c.link), c.passthrough) << c.link;
  }
}

// A link is short when its host is the service's or an e-mail-service domain and its query carries
// no deep link. The two host tests differ: the service's host matches as a suffix of the link's
// host, while e-mail-service domains must be equal to it, so "sub.click.mailer.test" is refused.
TEST_F(LinksTest, WhichLinksAreTheServicesShortAndEspLinks) {
  struct Case {
    const char* link;
    bool nuvariDomain;
    bool esp;
    bool shortLink;
  };
  const Case cases[] = {
      {"https://go.nuvari.test/abc", true, false, true},
      {"https://go.nuvari.test/abc?_dl=app://x", true, false, false},
      {"https://app.go.nuvari.test/abc", true, false, true},  // a longer host ending with it
      {"https://evilgo.nuvari.test/abc", true, false, true},  // the test is a plain suffix
      {"go.nuvari.test/abc", true, false, true},              // no scheme reads as https
      {"myapp://go.nuvari.test/abc", true, false, true},      // any scheme
      {"https://GO.NUVARI.TEST/abc", false, false, false},    // letter case counts
      {"https://go.nuvari.test.evil.test/abc", false, false, false},
      {"https://example.test/abc?_dl=app://x", false, false, false},
      {"https://click.mailer.test/t/123", false, true, true},
      {"https://click.mailer.test/t/123?_dl=app://x", false, true, false},
      {"click.mailer.test/t/123", false, true, true},
      {"https://CLICK.mailer.test/t/123", false, false, false},  // domains are compared exactly
      {"https://em.example.test/t", false, false, false},
      {"https://Em.Example.test/t", false, true, true},
      {"https://sub.click.mailer.test/t", false, false, false},
      {"", false, false, false},
      {"https://", false, false, false},
      {"not a link", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(links().isNuvariLinkDomain(c.link), c.nuvariDomain) << c.link;
    EXPECT_EQ(links().isESPLink(c.link), c.esp) << c.link;
    EXPECT_EQ(links().isShortLinkFromString(c.link), c.shortLink) << c.link;
  }
  // The host is the right one here, so it is the 5000 characters of padding that make
  // isNuvariLinkDomain say no.
  const std::string overLong = "https://go.nuvari.test/x?_dl=app://x&pad=" + std::string(5000, 'p');
  EXPECT_FALSE(links().isNuvariLinkDomain(overLong));
  EXPECT_FALSE(links().isShortLinkFromString(overLong));
  // This static check has no configuration to compare hosts with: it looks at the query alone, so
  // a foreign host passes and "_ios_dl" is enough to fail.
  EXPECT_TRUE(NuvariLinksUtils::isShortLinkFromUrl("https://example.test/x"));
  EXPECT_FALSE(NuvariLinksUtils::isShortLinkFromUrl("https://example.test/x?_ios_dl=a"));
}

TEST_F(LinksTest, LinkHostComesFromTheConfigurationThenThePlatformThenTheDefault) {
  EXPECT_EQ(links().shortLinkHost(), kLinkHost);
  // Platform defaults do not displace a host that the configuration names, so the answer stays the
  // same until that one is removed.
  links().setPlatformDefaults("links.platform.test", {"esp.platform.test"});
  EXPECT_EQ(links().shortLinkHost(), kLinkHost);
  config_->setShortLinkHost(std::nullopt);
  EXPECT_EQ(links().shortLinkHost(), "links.platform.test");
  EXPECT_TRUE(links().isNuvariLinkDomain("https://links.platform.test/x"));
  // An empty platform host counts as none, which leaves the built-in default.
  links().setPlatformDefaults("", {"esp.platform.test"});
  EXPECT_EQ(links().shortLinkHost(), NuvariLinksUtils::kDefaultShortLinkHost);
  // The configuration's domains replace the platform's; without them the
  // platform's count.
  EXPECT_FALSE(links().isESPLink("https://esp.platform.test/c"));
  // Removing the fixture's list, not emptying it, brings the platform's domains back into use.
  links().setESPDomains(std::nullopt);
  EXPECT_TRUE(links().isESPLink("https://esp.platform.test/c"));
  EXPECT_FALSE(links().isESPLink("https://click.mailer.test/c"));
}

// The map is built from the link's query item by item, so later duplicates win: "a=1&a=2" ends as
// "2". An item without a value removes what an earlier one stored, as "b=1&b" shows, but "e="
// stores an empty string.
TEST_F(LinksTest, UrlParametersOfTheLink) {
  struct Case {
    std::optional<std::string> url;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"https://go.nuvari.test/x?a=1&a=2&b", {{"a", "2"}}},
      {"https://go.nuvari.test/x?b=1&b", {}},
      {"https://go.nuvari.test/x?n=a%20b&_dl=app%3A%2F%2Fx&e=",
       {{"_dl", "app://x"}, {"e", ""}, {"n", "a b"}}},
      {"go.nuvari.test/x?k=v", {{"k", "v"}}},
      {"https://go.nuvari.test/x", {}},
      {"null", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NuvariLinkParams("d", std::nullopt, false, c.url).getUrlParameters(), c.expected)
        << c.url.value_or("(none)");
  }
  // A map set by the caller replaces the one derived from the link; the two are not merged.
  NuvariLinkParams set("d", std::nullopt, false, "https://go.nuvari.test/x?a=1");
  set.setUrlParameters(std::map<std::string, std::string>{{"own", "map"}});
  EXPECT_EQ(set.getUrlParameters(), (std::map<std::string, std::string>{{"own", "map"}}));
}

// The link carries its deep link in its own query, so no request is needed before the handler
// runs.
TEST_F(LinksTest, LongLinkIsPresentedAtOnceOnTheBackgroundQueue) {
  Presented presented;
  const std::string link =
      "https://go.nuvari.test/promo?_dl=app%3A%2F%2Fa&_ios_dl=app%3A%2F%2Fios&_p=summer&c=1";
  links().setNuvariLink(link, presented.handler(), 7);
  const auto got = presented.wait();
  ASSERT_TRUE(got);
  const NuvariLinkParams& p = got->first;
  EXPECT_EQ(p.getDeepLink(), "app://ios");
  EXPECT_EQ(p.getPassthrough(), "summer");
  EXPECT_FALSE(p.isDeferred());
  EXPECT_EQ(p.url(), link);
  EXPECT_EQ(p.getUrlParameters().at("c"), "1");
  // The handler must not run on the thread that called setNuvariLink.
  EXPECT_NE(got->second, std::this_thread::get_id());
  EXPECT_EQ(links().getNuvariLink(), link);
  EXPECT_EQ(links().getShortLinkResolveTimeoutSec(), 7);
  // Draining first lets a second, unwanted call still in the queue run before the calls are
  // counted.
  platform::current().dispatch->background().drain();
  EXPECT_EQ(presented.calls.load(), 1);
}

TEST_F(LinksTest, LinksWithoutDeepLinkOrOnOtherHostsAreNotPresented) {
  Presented presented;
  // A call without a link only registers the handler and leaves no stored link behind.
  links().setNuvariLink(std::nullopt, presented.handler(), 10);
  EXPECT_TRUE(links().isNuvariLinksHandlerDefined());
  EXPECT_FALSE(links().getNuvariLink());
  for (const char* link : {"https://go.nuvari.test/short", "https://example.test/x?_dl=app://x",
                           "https://click.mailer.test/t?_dl=app://x", "garbage \xff"}) {
    // None of these may reach the handler: the first has no deep link, the second is on a foreign
    // host, the third is an e-mail-service link and the last is no URL.
    links().setNuvariLink(std::string(link), presented.handler(), 10);
  }
  links().setNuvariLink("https://go.nuvari.test/x?_dl=app://x&pad=" + std::string(5000, 'p'),
                        presented.handler(), 10);
  // An e-mail-service link waits for the session start; the resolver may
  // present it.
  links().resolveNuvariLink(std::string("https://click.mailer.test/t?_dl=app://esp"));
  const auto got = presented.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.getDeepLink(), "app://esp");
  platform::current().dispatch->background().drain();
  EXPECT_EQ(presented.calls.load(), 1);
}

// The fixture resets the link state before each test, so no handler is left over from another one.
// handleDeeplink reports false in that case.
TEST_F(LinksTest, WithoutHandlerNothingIsHandled) {
  EXPECT_FALSE(links().isNuvariLinksHandlerDefined());
  EXPECT_FALSE(links().handleDeeplink(NuvariLinkParams("app://x", std::nullopt, true, std::nullopt)));
  // A link that could be presented, given with a null handler, must be accepted without a call
  // through that null handler.
  links().setNuvariLink(std::string("https://go.nuvari.test/x?_dl=app://x"), nullptr, 10);
  links().clearNuvariLink();
  EXPECT_FALSE(links().getNuvariLink());
}

// The mark lasts for one stay in the foreground: opening with a deep link sets it and moving to
// the background clears it.
TEST_F(LinksTest, MarksFollowTheAppsLifeCycle) {
  EXPECT_FALSE(links().didAppOpenWithDeepLink());
  links().appOpenedWithDeepLink();
  EXPECT_TRUE(links().didAppOpenWithDeepLink());
  links().appMovedToBackgound();
  EXPECT_FALSE(links().didAppOpenWithDeepLink());
}

}  // namespace
}  // namespace nuvari::testing
