// The facade's link paths on the simulated phone: how start() routes a link
// that opened the app, what the session record carries, the link checks and
// the argument checks of referrer short links.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "facade/facade_fixture.h"
#include "links/links_utils.h"
#include "storage/zp_utils_prefs.h"

namespace nuvari::testing {
namespace {

// Hands links to the facade through a config and compares what the app's handler hears with what
// the queued session record carries. A long link holds its own target and is presented at once,
// while a short or mail link only travels with the session record. Config, handler and recorder
// belong together: config() installs the handler of the fixture's Heard object, and heard_.links()
// drains the facade's queues before it answers. The last tests leave the start path and check
// which objects count as service links and how bad short link arguments are reported.
constexpr const char* kLongLink = "https://go.nuvari.test/promo?_dl=app%3A%2F%2Fshop&_p=spring";

// Every deep link the app's handler heard.
class Heard {
 public:
  // The callback holds a pointer to this object, so the recorder must outlive every use of the
  // handler. The mutex is there because the callback may run on another thread than the test.
  NuvariLinksHandler handler() {
    return [this](const NuvariLinkParams& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      links_.push_back(p);
    };
  }
  std::vector<NuvariLinkParams> links() {
    // Draining first lets pending callbacks finish, so an empty list means that nothing was
    // presented. It must happen before the lock is taken: a callback needs the same mutex and
    // would block the drain.
    NuvariInternal::drainQueues();
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
  }

 private:
  std::mutex mutex_;
  std::vector<NuvariLinkParams> links_;
};

class LinksFacadeTest : public FacadeFixture {
 protected:
  std::shared_ptr<NuvariConfig> config() {
    auto config = NuvariConfig::create(kKey, kSecret);
    config->setShortLinkHost(std::string("go.nuvari.test"));
    config->setNuvariLinksHandler(heard_.handler());
    return config;
  }
  std::optional<std::string> lastSessionLink() {
    const auto sessions = queuedSessions();
    // "(no session)" keeps a missing record apart from a record without a link, which gives
    // nullopt.
    return sessions.empty() ? std::optional<std::string>("(no session)") : sessions.back()->nuvariLink();
  }

  Heard heard_;
};

TEST_F(LinksFacadeTest, OpenUrlOnTheServiceHostIsPresentedOnceAndGoesWithTheSession) {
  auto c = config();
  c->setOpenUrl(std::string(kLongLink));
  EXPECT_TRUE(Nuvari::start(c));
  const std::vector<NuvariLinkParams> heard = heard_.links();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].getDeepLink(), "app://shop");
  EXPECT_EQ(heard[0].getPassthrough(), "spring");
  EXPECT_EQ(heard[0].url(), kLongLink);
  EXPECT_EQ(queuedSessions().size(), 1u);
  EXPECT_EQ(lastSessionLink(), kLongLink);
  EXPECT_TRUE(NuvariLinksUtils::instance().didAppOpenWithDeepLink());
}

TEST_F(LinksFacadeTest, LinksOfOtherHostsStartASessionWithoutLink) {
  auto c = config();
  // Two links compete here. The activity's link belongs to another host, and the valid open URL is
  // not used as a fallback, so nothing is heard.
  c->setUserActivity(
      NuvariUserActivity{kNuvariActivityTypeBrowsingWeb, "https://example.test/x?_dl=app://x"});
  c->setOpenUrl(std::string(kLongLink));  // the activity is taken first
  EXPECT_TRUE(Nuvari::start(c));
  EXPECT_TRUE(heard_.links().empty());
  ASSERT_EQ(queuedSessions().size(), 1u);
  // nullopt shows that a session record exists and carries no link. start() still returned true,
  // so its result does not tell whose link it was.
  EXPECT_EQ(lastSessionLink(), std::nullopt);
}

TEST_F(LinksFacadeTest, ShortAndEspLinksWaitForTheSessionStart) {
  auto c = config();
  c->setEspDomains(std::vector<std::string>{"click.mailer.test"});
  c->setLaunchOptions(Map{{Nuvari::kLaunchOptionsURLKey, "https://click.mailer.test/t/9?referrer=mail"}});
  EXPECT_TRUE(Nuvari::start(c));
  // The mail link does not contain its target, so there is nothing to present yet. The session
  // record takes it along unchanged, query included.
  EXPECT_TRUE(heard_.links().empty());
  EXPECT_EQ(lastSessionLink(), "https://click.mailer.test/t/9?referrer=mail");
}

TEST_F(LinksFacadeTest, LinkOpeningTheAppFromTheBackgroundStartsANewSession) {
  auto c = config();
  // With a links handler set, the result tells whether a link opened the app, not whether a
  // session started: it is false here although a session record is queued.
  EXPECT_FALSE(Nuvari::start(c));
  ASSERT_EQ(queuedSessions().size(), 1u);
  const std::string first = Nuvari::sessionID();
  background();
  advance(5);  // well within the session timeout
  // The platform hands the app the link, the app hands it to the library...
  c->setOpenUrl(std::string(kLongLink));
  EXPECT_TRUE(Nuvari::start(c));
  // ...and then the app comes to the foreground.
  foreground();
  // An absence of 5 seconds alone would continue the first session, so the second record comes
  // from the link. Handing over the link and coming to the foreground together add one session,
  // not two.
  ASSERT_EQ(queuedSessions().size(), 2u);
  EXPECT_NE(Nuvari::sessionID(), first);
  EXPECT_EQ(lastSessionLink(), kLongLink);
  EXPECT_EQ(heard_.links().size(), 1u);
  // The same link handed over again in this visit changes nothing.
  EXPECT_FALSE(Nuvari::start(c));
  EXPECT_EQ(queuedSessions().size(), 2u);
  EXPECT_EQ(heard_.links().size(), 1u);
}

TEST_F(LinksFacadeTest, WhichObjectsCarryAServiceLink) {
  auto c = config();
  c->setEspDomains(std::vector<std::string>{"click.mailer.test"});
  // The hosts to compare with come from the config, so it has to be handed over before the checks
  // below.
  Nuvari::start(c);
  const NuvariUserActivity web{kNuvariActivityTypeBrowsingWeb, "https://go.nuvari.test/x"};
  // The URL is the same as in the activity above; only the activity type makes this one fail.
  const NuvariUserActivity other{"com.example.handoff", "https://go.nuvari.test/x"};
  EXPECT_TRUE(Nuvari::isNuvariLink(std::string("https://go.nuvari.test/x")));
  EXPECT_TRUE(Nuvari::isNuvariLink(std::string("go.nuvari.test/x")));
  EXPECT_TRUE(Nuvari::isNuvariLink(std::string("https://click.mailer.test/t")));
  EXPECT_FALSE(Nuvari::isNuvariLink(std::string("https://example.test/x")));
  EXPECT_FALSE(Nuvari::isNuvariLink(std::string()));
  EXPECT_TRUE(Nuvari::isNuvariLink(web));
  EXPECT_FALSE(Nuvari::isNuvariLink(other));
  EXPECT_TRUE(Nuvari::isNuvariLink(Map{{Nuvari::kLaunchOptionsURLKey, "https://go.nuvari.test/x"}}));
  // In launch options a user activity lies two maps deep, and both its type and its page URL are
  // read from there.
  EXPECT_TRUE(Nuvari::isNuvariLink(
      Map{{Nuvari::kLaunchOptionsUserActivityDictionaryKey,
           Map{{Nuvari::kLaunchOptionsUserActivityKey, Map{{"activityType", kNuvariActivityTypeBrowsingWeb},
                                                           {"webpageURL", "https://go.nuvari.test/y"}}}}}}));
  EXPECT_FALSE(Nuvari::isNuvariLink(Map{{"other", "https://go.nuvari.test/x"}}));
}

TEST_F(LinksFacadeTest, InvalidShortLinkArgumentsAreReportedAtOnceOffTheCallersThread) {
  Nuvari::start(config());
  struct Case {
    std::string base;
    std::optional<std::string> name;
    std::optional<Map> passthrough;
  };
  // Each case breaks one rule: a base without a scheme, a name of 257 characters, and a
  // passthrough value that is not JSON.
  const Case cases[] = {
      {"go.nuvari.test/invite", std::nullopt, std::nullopt},
      {"https://go.nuvari.test/invite", std::string(257, 'n'), std::nullopt},
      {"https://go.nuvari.test/invite", std::nullopt, Map{{"bad", Value::other("not json")}}},
  };
  for (const Case& c : cases) {
    // The promise brings the result over from the callback's thread. It can be set only once, so a
    // second callback would throw.
    std::promise<std::tuple<std::optional<std::string>, std::optional<NuvariError>, std::thread::id>> done;
    auto future = done.get_future();
    Nuvari::createReferrerShortLink(
        c.base, c.name, std::nullopt, c.passthrough,
        [&done](std::optional<std::string> link, std::optional<NuvariError> error) {
          done.set_value({std::move(link), std::move(error), std::this_thread::get_id()});
        });
    // The bounded wait turns a missing callback into a failure; get() alone would block forever.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.base;
    const auto [link, error, thread] = future.get();
    EXPECT_FALSE(link);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failureReason, "Invalid arguments");
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->domain, kNuvariErrorDomain);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace nuvari::testing
