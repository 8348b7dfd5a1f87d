// End to end, links: the host launched or opened by long, short and
// e-mail-service links, deferred deep links of a first launch, and referrer
// short links, against the stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/host_fixture.h"

namespace nuvari::testing {
namespace {

class HostLinksTest : public HostTest {
 protected:
  static std::vector<json> named(const HostRun& r, const std::string& callback) {
    std::vector<json> out;
    // The order of printing is kept, so tests may index the result. A line without a "callback"
    // key reads as "" and is passed over.
    for (const json& line : r.callbacks) {
      if (line.value("callback", "") == callback) out.push_back(line);
    }
    return out;
  }
  // The parameters (query and signed body) of the accepted start requests,
  // oldest first.
  std::vector<json> starts() const {
    std::vector<json> out;
    for (const json& r : service_->requests("start")) {
      // Requests with another verdict, or none, are left out, so a size check on the result counts
      // accepted starts and not attempts.
      if (r.value("verdict", "") != "accepted") continue;
      json params = r["query"];
      // The body is merged over the query: where both hold the same key, the body's value is the
      // one the tests see.
      if (r.contains("body_params")) params.update(r["body_params"]);
      out.push_back(params);
    }
    return out;
  }
  std::string espLink(const std::string& target, int delayMs = 0) const {
    // The target has a query and percent escapes of its own. Encoding it once more keeps it a
    // single "to" value: its "%3A" travels as "%253A" and comes back as "%3A" after one decoding.
    // A delay of 0 leaves the parameter out.
    return service_->origin() + "/esp/c/1?to=" + service::urlEncode(target) +
           (delayMs > 0 ? "&delay_ms=" + std::to_string(delayMs) : "");
  }
  // Real time on the platform clock: the resolve timeouts then count in
  // real seconds, which the service's delays are given in.
  static constexpr const char* kRealTime = "--time-scale 1";
};

// The long link carries its target in _dl, so the host needs nothing from the service to present
// it. The delayed start answer makes that visible in the order of callbacks, and the event with a
// second wait leaves room for a repeated presentation to show up.
TEST_F(HostLinksTest, LaunchThroughALongLinkPresentsItAtOnceAndOnce) {
  // The start answer comes late: the link is presented before it, during
  // the start command itself.
  ASSERT_TRUE(service_->script("start", {{"delay_ms", 1500}}));
  const std::string link = "https://go.nuvari.test/p?_dl=app%3A%2F%2Fshop&_p=spring&c=1";
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test launch-url=" + link +
          "\nis-link " + link + "\nwait-delivered 20\nevent after_link\nwait-delivered 20\n");
  ASSERT_EQ(r.status, 0) << stderrText();
  // The order of what the app heard, the ad-network framework's calls aside.
  std::vector<json> heard;
  for (const json& c : r.callbacks) {
    // Framework calls can fall between the two callbacks of interest and would shift the indexes
    // checked below.
    if (c.value("callback", "") != "skan_call") heard.push_back(c);
  }
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[0].value("callback", ""), "deep_link");
  EXPECT_EQ(heard[1], (json{{"callback", "is_link"}, {"result", true}}));
  const std::vector<json> links = named(r, "deep_link");
  // Counted over the whole run, including the time after the start answer and the later event.
  ASSERT_EQ(links.size(), 1u) << stderrText();
  EXPECT_EQ(links[0]["deeplink"], "app://shop");
  EXPECT_EQ(links[0]["passthrough"], "spring");
  EXPECT_EQ(links[0]["is_deferred"], false);
  EXPECT_EQ(links[0]["url"], link);
  // The parameters are percent-decoded while "url" above stays exactly as it was opened.
  EXPECT_EQ(links[0]["url_parameters"], (json{{"_dl", "app://shop"}, {"_p", "spring"}, {"c", "1"}}));
  const std::vector<json> s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("nuvari_link", ""), link);
  // The short-link host is the same as in the next test, where this is "true". Here the link
  // already names its target, so the service has nothing to resolve.
  EXPECT_EQ(s[0].value("nuvari_link_resolve_required", ""), "false");
  EXPECT_EQ(s[0].value("nuvari_link_resolve_timeout", ""), "10");
  EXPECT_EQ(s[0].value("extra", ""), "_dl=app://shop&_p=spring&c=1");
  EXPECT_FALSE(s[0].contains("ddl_enabled")) << "a launch query is held";
}

// The launch link has no _dl, so its target can come only from the start answer. It runs in real
// time because the default timeout of 10 platform seconds would last just one real second at time
// scale 10.
TEST_F(HostLinksTest, LaunchThroughAShortLinkIsResolvedByTheStartAnswer) {
  const std::string resolved = "https://go.nuvari.test/p?_dl=app%3A%2F%2Fresolved";
  ASSERT_TRUE(service_->script("start", {{"fields", {{"resolved_nuvari_link", resolved}}}}));
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test "
          "launch-url=https://go.nuvari.test/abc123\nwait-delivered 20\n",
          kRealTime);
  ASSERT_EQ(r.status, 0) << stderrText();
  const std::vector<json> links = named(r, "deep_link");
  ASSERT_EQ(links.size(), 1u) << stderrText();
  EXPECT_EQ(links[0]["deeplink"], "app://resolved");
  // The app is given the resolved long link as the URL, not the short one it was launched with.
  EXPECT_EQ(links[0]["url"], resolved);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].value("nuvari_link_resolve_required", ""), "true");
}

// The answer takes 1.5 real seconds against a timeout of 1, so it arrives half a second too late.
TEST_F(HostLinksTest, ResolveAnswerLaterThanTheShortLinkTimeoutIsNotPresented) {
  ASSERT_TRUE(service_->script(
      "start", {{"delay_ms", 1500},
                {"fields", {{"resolved_nuvari_link", "https://go.nuvari.test/p?_dl=app://late"}}}}));
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test short-link-timeout=1 "
          "launch-url=https://go.nuvari.test/abc123\nwait-delivered 20\n",
          kRealTime);
  ASSERT_EQ(r.status, 0) << stderrText();
  // The start itself was accepted, so the missing callback below comes from the timeout and not
  // from a request that failed.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].value("nuvari_link_resolve_timeout", ""), "1");
  EXPECT_TRUE(named(r, "deep_link").empty());
}

// Two installs share one service: the first run registers a short link, the second opens it. No
// start answer is scripted, so the resolved link has to come from what the service stored when it
// shortened the long one.
TEST_F(HostLinksTest, AFriendInvitedWithAReferrerShortLinkOpensTheInvitation) {
  // The inviting user's app makes the short link...
  const HostRun invite =
      run("start short-link-host=nuvari.test\n"
          "short-link https://go.nuvari.test/invite?_dl=app%3A%2F%2Finvite name=Ann id=7 campaign=spring\n");
  ASSERT_EQ(invite.status, 0) << stderrText();
  const std::vector<json> made = named(invite, "short_link");
  ASSERT_EQ(made.size(), 1u);
  // Checked before the conversion to a string below, which would throw on the null that a failed
  // request gives.
  ASSERT_TRUE(made[0]["link"].is_string()) << made[0].dump();
  EXPECT_TRUE(made[0]["error"].is_null());
  const std::string shortLink = made[0]["link"];
  const json shortened = service_->requests("shorten_link");
  ASSERT_EQ(shortened.size(), 1u);
  const std::string longLink = shortened[0]["body_params"].value("long_link", "");
  // The name and id appear twice: as query parameters of their own and inside _p, an encoded JSON
  // object. The extra "campaign" argument goes into _p alone.
  EXPECT_EQ(
      longLink,
      "https://go.nuvari.test/invite?_dl=app%3A%2F%2Finvite&referring_user_name=Ann&referring_user_id=7&_p="
      "%7B%22campaign%22%3A%22spring%22%2C%22referring_user_name%22%3A%22Ann%22%2C%22referring_user_id%22%"
      "3A%227%22%7D");

  // ...and the friend's fresh install is launched through it.
  const HostRun friendRun =
      run("start links-handler=on ddl-handler=off short-link-host=nuvari.test launch-url=" + shortLink +
              "\nwait-delivered 20\n",
          std::string(kRealTime) + " --data-dir " + dir_ + "/friend");
  ASSERT_EQ(friendRun.status, 0) << stderrText();
  const std::vector<json> links = named(friendRun, "deep_link");
  ASSERT_EQ(links.size(), 1u) << stderrText();
  EXPECT_EQ(links[0]["deeplink"], "app://invite");
  // Compared as parsed JSON, so the order of keys in the passthrough does not matter. The id stays
  // the string "7", not a number.
  EXPECT_EQ(json::parse(links[0]["passthrough"].get<std::string>()),
            (json{{"campaign", "spring"}, {"referring_user_name", "Ann"}, {"referring_user_id", "7"}}));
}

// The e-mail link points at the service itself, which is why esp-domains names the local host. The
// host follows the redirect and treats the target as a long link.
TEST_F(HostLinksTest, EspLinkIsFollowedToItsTarget) {
  const std::string target = "https://go.nuvari.test/t?_dl=app%3A%2F%2Fesp";
  const std::string esp = espLink(target);
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test esp-domains=127.0.0.1 "
          "launch-url=" +
              esp + "\nwait-delivered 20\n",
          kRealTime);
  ASSERT_EQ(r.status, 0) << stderrText();
  const std::vector<json> links = named(r, "deep_link");
  ASSERT_EQ(links.size(), 1u) << stderrText();
  EXPECT_EQ(links[0]["deeplink"], "app://esp");
  EXPECT_EQ(links[0]["url"], target);
  ASSERT_EQ(starts().size(), 1u);
  // The start reports both the link that was opened and the one it led to, so it was sent after
  // the redirect had been followed.
  EXPECT_EQ(starts()[0].value("esp_link", ""), esp);
  EXPECT_EQ(starts()[0].value("nuvari_link", ""), target);
  // One fetch: following the link twice would count as two clicks.
  EXPECT_EQ(service_->requests("esp").size(), 1u);
}

TEST_F(HostLinksTest, EspLinkRedirectingAfterTwoSecondsStaysUnresolved) {
  // The redirect is held for 3000 ms, a full second beyond the two the host waits; the real-time
  // scale makes these the same seconds.
  const std::string esp = espLink("https://go.nuvari.test/t?_dl=app%3A%2F%2Flate", 3000);
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test esp-domains=127.0.0.1 "
          "launch-url=" +
              esp + "\nwait-delivered 20\n",
          kRealTime);
  ASSERT_EQ(r.status, 0) << stderrText();
  EXPECT_TRUE(named(r, "deep_link").empty());
  // Giving up on the redirect does not hold the start back: it still goes out once, with the
  // e-mail link but no resolved one.
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].value("esp_link", ""), esp);
  EXPECT_FALSE(starts()[0].contains("nuvari_link"));
}

TEST_F(HostLinksTest, FirstLaunchPresentsTheDeferredDeepLink) {
  // The two scripted answers are used up in order: this one by the first install's start, the next
  // by the start of the second install further down.
  ASSERT_TRUE(
      service_->script("start", {{"fields", {{"ddl", "app://deferred"}, {"deferred_passthrough", "pt"}}}}));
  ASSERT_TRUE(service_->script("start", {{"fields", {{"ddl", "app://to-the-handler"}}}}));
  const HostRun withLinks = run("start links-handler=on ddl-handler=off\nwait-delivered 20\n", kRealTime);
  ASSERT_EQ(withLinks.status, 0) << stderrText();
  const std::vector<json> links = named(withLinks, "deep_link");
  ASSERT_EQ(links.size(), 1u) << stderrText();
  EXPECT_EQ(links[0]["deeplink"], "app://deferred");
  EXPECT_EQ(links[0]["passthrough"], "pt");
  EXPECT_EQ(links[0]["is_deferred"], true);
  // No link opened the app, so there is no URL and the parameters are an empty object rather than
  // null.
  EXPECT_TRUE(links[0]["url"].is_null());
  EXPECT_EQ(links[0]["url_parameters"], json::object());
  // Counted before the second launch, which adds a start of its own.
  ASSERT_EQ(starts().size(), 1u);
  // The links handler alone makes the start ask for a deferred link, since the deferred handler is
  // off in this run.
  EXPECT_EQ(starts()[0].value("ddl_enabled", ""), "true");
  EXPECT_EQ(starts()[0].value("ddl_to", ""), "60");

  // Without a links handler the deferred-deep-link handler hears the link.
  const HostRun plain =
      run("start\nwait-delivered 20\n", std::string(kRealTime) + " --data-dir " + dir_ + "/plain");
  // The separate data directory makes this a first launch again.
  ASSERT_EQ(plain.status, 0) << stderrText();
  const std::vector<json> deferred = named(plain, "deferred_deep_link");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["link"], "app://to-the-handler");
}

// The answer needs 2 real seconds, which are 20 platform seconds, against a timeout of 5. The
// closing "sleep 20" keeps the app alive past the answer, so a second, late callback would be
// caught.
TEST_F(HostLinksTest, LateStartAnswerGivesTheDeferredHandlerNullOnceAtTheTimeout) {
  // 5 platform seconds are half a real second at the default time scale.
  ASSERT_TRUE(service_->script("start", {{"delay_ms", 2000}, {"fields", {{"ddl", "app://too-late"}}}}));
  const HostRun r = run("start links-handler=on deferred-deep-link-timeout=5\nwait-delivered 20\nsleep 20\n");
  ASSERT_EQ(r.status, 0) << stderrText();
  const std::vector<json> deferred = named(r, "deferred_deep_link");
  ASSERT_EQ(deferred.size(), 1u) << stderrText();
  EXPECT_TRUE(deferred[0]["link"].is_null());
  // The late link does not reach the links handler either, although one is set.
  EXPECT_TRUE(named(r, "deep_link").empty());
  EXPECT_EQ(starts().size(), 1u);
}

// The link is handed over before the "foreground" line, so it is already known when the new
// session starts and travels with that start.
TEST_F(HostLinksTest, LinkOpeningTheAppFromTheBackgroundStartsANewSession) {
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test\n"
          "wait-delivered 20\n"
          "background\n"
          "sleep 5\n"
          "open-url https://go.nuvari.test/o?_dl=app%3A%2F%2Fopened\n"
          "foreground\n"
          "event after_open\n"
          "wait-delivered 20\n");
  ASSERT_EQ(r.status, 0) << stderrText();
  const std::vector<json> s = starts();
  ASSERT_EQ(s.size(), 2u) << stderrText();
  EXPECT_NE(s[0].value("s", ""), s[1].value("s", ""));
  EXPECT_FALSE(s[0].contains("nuvari_link"));
  EXPECT_EQ(s[1].value("nuvari_link", ""), "https://go.nuvari.test/o?_dl=app%3A%2F%2Fopened");
  const std::vector<json> links = named(r, "deep_link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["deeplink"], "app://opened");
  const std::vector<json> events = eventQueries();
  ASSERT_EQ(events.size(), 1u);
  // The event sent after the return belongs to the session the link opened, not to the first one.
  EXPECT_EQ(events[0].value("s", ""), s[1].value("s", ""));
}

TEST_F(HostLinksTest, ShortLinkAnswersErrorsAndInvalidArguments) {
  // Just the first shortening request meets this error; the later valid one gets the service's
  // normal answer.
  ASSERT_TRUE(service_->script("shorten_link", {{"body", {{"status", "error"}}}}));
  const HostRun r =
      run("start\n"
          "short-link https://go.nuvari.test/invite\n"
          "short-link go.nuvari.test/no-scheme name=Ann\n"
          "is-link https://go.nuvari.test/x\n"
          "short-link https://go.nuvari.test/invite name=" +
          std::string(257, 'n') +
          "\n"
          "short-link https://go.nuvari.test/invite id=7\n"
          "is-link https://elsewhere.test/x\n");
  ASSERT_EQ(r.status, 0) << stderrText();
  std::vector<json> lines;
  // The kept lines stand in the order of the commands, so lines[n] answers command n, counting
  // from 0 after "start".
  for (const json& line : r.callbacks) {
    const std::string c = line.value("callback", "");
    if (c == "short_link" || c == "is_link") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 6u) << stderrText();
  EXPECT_EQ(lines[0],
            (json{{"callback", "short_link"}, {"link", nullptr}, {"error", "error processing request"}}));
  EXPECT_EQ(lines[1], (json{{"callback", "short_link"}, {"link", nullptr}, {"error", "Invalid arguments"}}));
  EXPECT_EQ(lines[2], (json{{"callback", "is_link"}, {"result", false}})) << "the default link host";
  // A name of 257 characters is refused by the host itself.
  EXPECT_EQ(lines[3], (json{{"callback", "short_link"}, {"link", nullptr}, {"error", "Invalid arguments"}}));
  EXPECT_EQ(lines[4]["callback"], "short_link");
  // An id without a name is enough for a valid link.
  EXPECT_TRUE(lines[4]["link"].is_string());
  EXPECT_EQ(lines[5], (json{{"callback", "is_link"}, {"result", false}}));
  // Four short-link commands less the two refused ones: the scripted error and the id=7 link.
  EXPECT_EQ(service_->requests("shorten_link").size(), 2u) << "invalid arguments send nothing";
}

TEST_F(HostLinksTest, HostileLinksNeverCrashTheApp) {
  // A little over 1 MB of padding: 1 << 20 is 1,048,576 characters.
  const std::string huge = "https://go.nuvari.test/h?_dl=app://huge&pad=" + std::string(1 << 20, 'x');
  std::string many = "https://go.nuvari.test/m?_dl=app%3A%2F%2Fmany";
  for (int i = 0; i < 600; ++i) many += "&" + std::to_string(i) + "=v";  // 3.5 KB
  // Four openings in one process: the huge link, broken bytes and escapes, 600 extra parameters,
  // and text that is no URL. Going to the background before each open-url makes the following
  // foreground a fresh opening.
  const HostRun r =
      run("start links-handler=on ddl-handler=off short-link-host=go.nuvari.test launch-url=" + huge +
          "\n"
          "wait-delivered 20\n"
          "is-link " +
          huge +
          "\n"
          "background\nopen-url \"https://go.nuvari.test/u?_dl=\xff\xfe%C3%28&x=%zz\"\nforeground\n"
          "background\nopen-url " +
          many +
          "\nforeground\n"
          "background\nopen-url ::not:a:link::\nforeground\n"
          "event still_alive\nwait-delivered 20\n");
  ASSERT_EQ(r.status, 0) << stderrText();
  const std::vector<json> isLink = named(r, "is_link");
  ASSERT_EQ(isLink.size(), 1u);
  EXPECT_EQ(isLink[0]["result"], false) << "an over-long link is none of the service's";
  const std::vector<json> links = named(r, "deep_link");
  // The huge link and the non-URL give no callback, which leaves the broken and the many-parameter
  // link.
  ASSERT_EQ(links.size(), 2u) << stderrText();
  // The bytes FF, FE and C3 are each replaced. C3 would need a continuation byte, but 28 is a
  // plain "(" and is kept.
  EXPECT_EQ(links[0]["deeplink"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(")
      << "the host prints bytes that are no UTF-8 as U+FFFD";
  EXPECT_EQ(links[1]["deeplink"], "app://many");
  // The 600 numbered parameters plus _dl: none is cut off.
  EXPECT_EQ(links[1]["url_parameters"].size(), 601u);
  const std::vector<json> s = starts();
  ASSERT_EQ(s.size(), 4u) << "each link opening the app starts a session";
  EXPECT_FALSE(s[0].contains("nuvari_link")) << "an over-long link is not sent";
  EXPECT_EQ(s[2].value("nuvari_link", ""), many);
  EXPECT_FALSE(s[3].contains("nuvari_link"));
  // The event arrives after all four openings, which shows the process is still working.
  EXPECT_EQ(eventQueries().size(), 1u);
}

}  // namespace
}  // namespace nuvari::testing
