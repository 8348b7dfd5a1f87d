// Referrer short links: checking the arguments, composing the long link, and
// asking the stand-in service to shorten it.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "links/links_fixture.h"
#include "links/referrer_links_service.h"
#include "nuvari_service/client.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"

namespace nuvari::testing {
namespace {

using Service = NXReferrerLinksService;

// The base link needs both a scheme and a host, while name and id may be missing. Each may have up
// to 256 characters, counted as characters and not bytes: e256 takes 512 bytes and passes, n257 is
// one character too long and fails.
TEST(ReferrerLinksTest, ValidationOfTheArguments) {
  const std::string n256(256, 'n');
  const std::string n257(257, 'n');
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "\xc3\xa9";  // 256 characters, 512 bytes
  struct Case {
    std::string base;
    std::optional<std::string> name;
    std::optional<std::string> id;
    bool valid;
  };
  const Case cases[] = {
      {"https://go.nuvari.test/invite", "ann", "42", true},
      {"https://go.nuvari.test/invite", std::nullopt, std::nullopt, true},
      {"myapp://invite/x", std::nullopt, std::nullopt, true},
      {"https://go.nuvari.test/invite", n256, n256, true},
      {"https://go.nuvari.test/invite", e256, std::nullopt, true},
      {"https://go.nuvari.test/invite", n257, std::nullopt, false},
      {"https://go.nuvari.test/invite", std::nullopt, n257, false},
      {"go.nuvari.test/invite", std::nullopt, std::nullopt, false},  // no scheme
      {"myapp://?x=1", std::nullopt, std::nullopt, false},           // no host
      {"not a link", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Service::validateRequest(c.base, c.name, c.id, std::nullopt), c.valid)
        << c.base << " name " << c.name.value_or("-").size() << " id " << c.id.value_or("-").size();
  }
}

// Name, id and "_p" are added in this order behind the base link's own query. "_p" is
// percent-encoded JSON that repeats the name and id and then adds the caller's passthrough. With
// none of the three given, the link gets no "_p" at all.
TEST(ReferrerLinksTest, LongLinks) {
  struct Case {
    const char* base;
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<Map> passthrough;
    const char* expected;
  };
  const Case cases[] = {
      {"https://go.nuvari.test/invite", "Ann Lee", "42", std::nullopt,
       "https://go.nuvari.test/invite?referring_user_name=Ann%20Lee&referring_user_id=42&_p="
       "%7B%22referring_user_name%22%3A%22Ann%20Lee%22%2C%22referring_user_id%22%3A%2242%22%7D"},
      {"https://go.nuvari.test/invite?x=1", std::nullopt, std::nullopt, std::nullopt,
       "https://go.nuvari.test/invite?x=1"},
      {"https://go.nuvari.test/invite", std::nullopt, std::nullopt, Map{{"campaign", "spring"}},
       "https://go.nuvari.test/invite?_p=%7B%22campaign%22%3A%22spring%22%7D"},
      // The base link's own values are escaped twice: a space becomes %20,
      // then %2520; "&" inside a value survives as %26.
      {"https://go.nuvari.test/i?_dl=app%3A%2F%2Fa%20b&q=x%26y&plain-v.1_~", "r", std::nullopt, std::nullopt,
       "https://go.nuvari.test/i?_dl=app%3A%2F%2Fa%2520b&q=x%26y&plain-v.1_~&referring_user_name=r&_p="
       "%7B%22referring_user_name%22%3A%22r%22%7D"},
      // The fragment stays last; the passthrough's own referrer keys are replaced.
      {"https://go.nuvari.test/i?a=1#top", "me", std::nullopt,
       Map{{"referring_user_name", "other"}, {"k", 1}},
       "https://go.nuvari.test/i?a=1&referring_user_name=me&_p="
       "%7B%22referring_user_name%22%3A%22me%22%2C%22k%22%3A1%7D#top"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Service::unifyParamsToUrl(c.base, c.name, c.id, c.passthrough), c.expected) << c.base;
  }
  // A pass-through value that is no JSON cannot be sent.
  EXPECT_FALSE(Service::unifyParamsToUrl("https://go.nuvari.test/i", std::nullopt, std::nullopt,
                                         Map{{"nan", std::numeric_limits<double>::quiet_NaN()}}));

  // The first parameter is joined with "?" and later ones with "&". The value goes in as given, so
  // "x y" keeps its space and a caller has to escape values beforehand.
  std::string url = "https://h.test/p";
  Service::appendParamToUrl(url, "a", "x y");
  Service::appendParamToUrl(url, "b", "2");
  EXPECT_EQ(url, "https://h.test/p?a=x y&b=2");
}

// Shortening against the stand-in service.
class ShortenTest : public LinksTest {
 protected:
  // The order matters: the service process must be running before its addresses are known, and
  // only then can the API base URLs be pointed at it. The key and secret given here are the pair
  // it accepts.
  void SetUp() override {
    LinksTest::SetUp();
    service_ = std::make_unique<service::ServiceProcess>(
        std::initializer_list<std::pair<std::string, std::string>>{{kKey, kSecret}});
    ASSERT_TRUE(service_->running()) << service_->error();
    setApiBaseUrls(service_->mainBase(), service_->alternateBase());
  }
  // The base URLs go back first, so that nothing later is sent to the address of a service that
  // has stopped.
  void TearDown() override {
    resetApiBaseUrlsForTesting();
    service_->stop();
    LinksTest::TearDown();
  }

  struct Outcome {
    std::optional<std::string> link;
    std::optional<NuvariError> error;
    std::thread::id thread;
  };
  // Shortens and waits (5 s at most) for the handler.
  std::optional<Outcome> shorten(const std::string& longLink, const std::string& key = kKey) {
    // The promise is shared with the handler. If the wait below runs out and this method returns,
    // an answer that comes late still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    NuvariHttpRequest request(kSecret);
    Service::sendReferrerRequest(
        longLink, request, key, kSecret,
        [promise](std::optional<std::string> link, std::optional<NuvariError> error) {
          promise->set_value({std::move(link), std::move(error), std::this_thread::get_id()});
        });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  static constexpr const char* kKey = "ref-key";
  static constexpr const char* kSecret = "ref-secret";
  std::unique_ptr<service::ServiceProcess> service_;
};

TEST_F(ShortenTest, TheServiceShortensTheLongLink) {
  const std::string longLink = "https://go.nuvari.test/invite?referring_user_id=42";
  const std::optional<Outcome> got = shorten(longLink);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->error);
  ASSERT_TRUE(got->link);
  // rfind with position 0 compares at the start only, so a result of 0 means the link begins with
  // this prefix.
  EXPECT_EQ(got->link->rfind("https://short.nuvari.test/", 0), 0u) << *got->link;
  EXPECT_NE(got->thread, std::this_thread::get_id());

  // A second, different link gives the request log two entries whose signed queries can be
  // compared.
  ASSERT_TRUE(shorten("https://go.nuvari.test/other"));
  const nlohmann::json requests = service_->requests("shorten_link");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].value("verdict", ""), "accepted") << requests[0].dump();
  EXPECT_EQ(requests[0]["body_params"].value("long_link", ""), longLink);
  // Signed over the key alone: the same "h" whatever is shortened.
  const std::string q0 = requests[0].value("raw_query", "");
  EXPECT_EQ(q0, requests[1].value("raw_query", ""));
  // The query starts with the key, followed by the hash; the long link itself travels in the body.
  EXPECT_EQ(q0.rfind(std::string("a=") + kKey + "&h=", 0), 0u) << q0;
}

// Whatever goes wrong, the handler gets no link and the same error. The three scripted answers are
// an HTTP 500, a "short_link" that is a number instead of a string, and a garbage answer.
TEST_F(ShortenTest, ErrorAnswersAndFailuresGiveTheError) {
  const NuvariError expected = Service::error(Service::kRequestFailed);
  ASSERT_TRUE(service_->script("shorten_link", {{"body", {{"status", "error"}}}, {"http_status", 500}}));
  ASSERT_TRUE(service_->script("shorten_link", {{"body", {{"short_link", 7}}}}));
  ASSERT_TRUE(service_->script("shorten_link", {{"action", "garbage"}}));
  for (int i = 0; i < 3; ++i) {
    const std::optional<Outcome> got = shorten("https://go.nuvari.test/x");
    ASSERT_TRUE(got) << i;
    EXPECT_FALSE(got->link) << i;
    EXPECT_EQ(got->error, expected) << i;
  }
  // Refused (unknown key) and unreachable.
  const std::optional<Outcome> refused = shorten("https://go.nuvari.test/x", "unknown-key");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, expected);
  // Both the main and the alternate base are replaced, so there is no working address left to fall
  // back on.
  setApiBaseUrls("http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  const std::optional<Outcome> down = shorten("https://go.nuvari.test/x");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->error, expected);
  EXPECT_EQ(expected.domain, kNuvariErrorDomain);
  EXPECT_EQ(expected.code, 0);
}

// E-mail-service links followed through the service's redirector.
class EspTest : public ShortenTest {
 protected:
  // The target is percent-encoded because it has a query of its own, whose "?" and "&" would
  // otherwise mix with "to" and "delay_ms". No delay parameter is added for zero.
  std::string espLink(const std::string& target, int delayMs = 0) {
    return service_->origin() + "/esp/c/1?to=" + service::urlEncode(target) +
           (delayMs > 0 ? "&delay_ms=" + std::to_string(delayMs) : "");
  }
};

TEST_F(EspTest, RedirectTargetIsTakenWithoutFollowingIt) {
  // The redirector runs on loopback, so its address has to be listed as an e-mail-service domain
  // before isESPLink accepts the link. The port plays no part in that comparison.
  links().setESPDomains(std::vector<std::string>{"127.0.0.1"});
  const std::string target = "https://go.nuvari.test/abc?_dl=app%3A%2F%2Fesp";
  const std::string link = espLink(target);
  ASSERT_TRUE(links().isESPLink(link));
  EXPECT_EQ(links().resolveESPLink(link), target);
  const nlohmann::json esp = service_->requests("esp");
  // One GET answered with 302 is all the service saw: the target is read from the answer's
  // "Location".
  ASSERT_EQ(esp.size(), 1u);
  EXPECT_EQ(esp[0].value("method", ""), "GET");
  EXPECT_EQ(esp[0]["answer"].value("http_status", 0), 302);
}

TEST_F(EspTest, LocationIsTakenAsTextWhereverItPoints) {
  Presented presented;
  // The handler is registered without a link, so any presentation during the loop would be
  // counted.
  links().setNuvariLink(std::nullopt, presented.handler(), 10);
  for (const std::string target :
       {"/relative/path", "javascript:alert(1)", "https://elsewhere.test/?_dl=app://x"}) {
    const std::optional<std::string> location = links().resolveESPLink(espLink(target));
    EXPECT_EQ(location, target);
    links().resolveNuvariLink(location);  // none of the service's hosts: not presented
  }
  EXPECT_EQ(links().resolveESPLink(espLink(std::string(5000, 'l'))), std::nullopt)
      << "an over-long target is no link";
  // A presentation still waiting in the queue has to run before a count of zero means anything.
  platform::current().dispatch->background().drain();
  EXPECT_EQ(presented.calls.load(), 0);
}

TEST_F(EspTest, LateRedirectNoLocationAndRefusedLinksGiveNothing) {
  // The redirector holds its answer back for 4000 ms, longer than resolveESPLink waits.
  EXPECT_EQ(links().resolveESPLink(espLink("https://go.nuvari.test/late", 4000)), std::nullopt);
  // The logged request shows that the empty result comes from the late answer and not from a link
  // refused beforehand.
  EXPECT_EQ(service_->requests("esp").size(), 1u) << "fetched, but answered too late";
  // An answer without "Location" (an API path answers 405 to a GET).
  EXPECT_EQ(links().resolveESPLink(service_->mainBase() + "start"), std::nullopt);
  // Plain http off loopback is never fetched.
  EXPECT_EQ(links().resolveESPLink("http://click.mailer.test/t/1"), std::nullopt);
  EXPECT_EQ(links().resolveESPLink("not a link"), std::nullopt);
}

}  // namespace
}  // namespace nuvari::testing
