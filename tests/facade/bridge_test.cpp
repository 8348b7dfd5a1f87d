// The web-view bridge: bridge URLs as a table (what each reports and the
// reply it runs in the page), ordinary URLs, a bridge URL before the first
// session, and hostile URLs that must neither crash nor hang.
#include <gtest/gtest.h>

#include <string>

#include "facade/bridge_url.h"
#include "facade/facade_fixture.h"
#include "platform/simulated/simulated_web_view.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"

namespace nuvari::testing {
namespace {

// Replies are compared as whole strings, so a change to the version, the order of the assignments
// or the punctuation fails these tests.
constexpr const char* kReplyStarted = "Nuvari.version='12.4.2';Nuvari.triggerActive=false;Nuvari.sessionStarted=true;";
constexpr const char* kReplyNotStarted =
    "Nuvari.version='12.4.2';Nuvari.triggerActive=false;Nuvari.sessionStarted=false;";

class BridgeTest : public FacadeFixture {
 protected:
  platform::RecordingWebView webView_;
};

TEST_F(BridgeTest, BridgeUrlsReportThroughTheFacade) {
  struct Case {
    const char* url;
    // The event queued ("" for none): its name and arguments as JSON text.
    const char* name;
    // Compared as exact text, so the order of the keys counts as well as their values.
    const char* arguments;
  };
  // In queries, the last duplicate wins, an item without "=" is dropped, a value ends at a second
  // "=" (x=a=b gives "a"), and _rand_ is not reported. An undecodable value removes its key even
  // if an earlier duplicate was valid, as in k=1&k=%ff. For revenue, text that is not a number
  // counts as 0, while a missing, negative or overflowing amount queues nothing. Hosts are
  // case-sensitive.
  const Case cases[] = {
      {"nuvari://event/level_done?a=1&_rand_=0.5&b=x%20y", "level_done",
       R"({"a":"1","b":"x y","is_revenue_event":false})"},
      {"nuvari://event/no_query", "no_query", R"({"is_revenue_event":false})"},
      {"nuvari://event/empty_query?", "empty_query", R"({"is_revenue_event":false})"},
      {"nuvari://event/repeat?k=1&k=2&flag&x=a=b&y=%zz&_rand_=1", "repeat",
       R"({"k":"2","x":"a","is_revenue_event":false})"},
      {"nuvari://event/escaped%20name/ignored?u=%C3%A9#fragment", "escaped name",
       R"({"u":"é","is_revenue_event":false})"},
      {"nuvari://event/dropped_key?k=1&k=%ff", "dropped_key", R"({"is_revenue_event":false})"},
      {"nuvari://revenue/USD/9.99", "__iap__", R"({"pcc":"USD","r":9.99,"is_revenue_event":true})"},
      {"nuvari://revenue/EUR/0", "__iap__", R"({"pcc":"EUR","r":0,"is_revenue_event":true})"},
      {"nuvari://revenue/EUR/abc", "__iap__", R"({"pcc":"EUR","r":0,"is_revenue_event":true})"},
      {"nuvari://revenue/USD", "", ""},
      {"nuvari://revenue/USD/", "", ""},
      {"nuvari://revenue/USD/-1", "", ""},
      {"nuvari://revenue/USD/1e999", "", ""},
      {"nuvari://Event/upper_host", "", ""},
      {"nuvari://unknown/thing?a=1", "", ""},
      {"nuvari:event/no_host", "", ""},
      {"nuvari:", "", ""},
  };
  Nuvari::startSession(kKey, kSecret);
  for (const Case& c : cases) {
    // Events pile up across the rows, so each row is judged by growth from this count and by the
    // newest entry.
    const size_t before = queuedEvents().size();
    // Even rows that queue nothing return true and run the reply: the bridge scheme alone makes
    // the URL handled.
    EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, c.url)) << c.url;
    EXPECT_EQ(webView_.takeScripts(), std::vector<std::string>{kReplyStarted}) << c.url;
    const auto events = queuedEvents();
    if (std::string(c.name).empty()) {
      EXPECT_EQ(events.size(), before) << c.url;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.url;
    EXPECT_EQ(events.back()->name(), c.name) << c.url;
    EXPECT_EQ(events.back()->arguments(), c.arguments) << c.url;
  }
}

// No session is started here: the user id can be set and cleared without one. The segment is
// percent-decoded, so player%2042 becomes "player 42".
TEST_F(BridgeTest, CustomUserIdIsSetAndUnset) {
  EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, "nuvari://setCustomUserId/player%2042"));
  EXPECT_EQ(ZpUtils::getCustomUserId(), "player 42");
  EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, "nuvari://unsetCustomUserId"));
  EXPECT_EQ(ZpUtils::getCustomUserId(), "");
  EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, "nuvari://setCustomUserId"));
  EXPECT_EQ(ZpUtils::getCustomUserId(), "") << "no segment: the empty id";
  // scripts() still holds the replies of all three calls, one for each.
  EXPECT_EQ(webView_.scripts().size(), 3u);
}

TEST_F(BridgeTest, OrdinaryUrlsAreLeftToTheWebView) {
  Nuvari::startSession(kKey, kSecret);
  // The scheme must be lower case and stand at the very start. A bridge URL inside another URL or
  // behind a space does not count.
  for (const char* url : {"https://example.com/nuvari://event/x", "Nuvari://event/x", "NUVARI://event/x",
                          " nuvari://event/x", "about:blank", ""}) {
    EXPECT_FALSE(Nuvari::processJSRequestWK(&webView_, url)) << url;
  }
  EXPECT_TRUE(webView_.scripts().empty());
  EXPECT_TRUE(queuedEvents().empty());
}

TEST_F(BridgeTest, BeforeTheFirstSessionTheReplySaysSoAndNothingIsQueued) {
  EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, "nuvari://event/early?a=1"));
  EXPECT_EQ(webView_.takeScripts(), std::vector<std::string>{kReplyNotStarted});
  // A null web view is accepted: the URL is still reported as handled, there is just no page to
  // reply to.
  EXPECT_TRUE(Nuvari::processJSRequestWK(nullptr, "nuvari://event/no_web_view"));
  Nuvari::startSession(kKey, kSecret);
  // Starting the session afterwards does not bring the early events back.
  EXPECT_TRUE(queuedEvents().empty());
}

TEST_F(BridgeTest, HostileUrlsNeverCrashOrHang) {
  Nuvari::startSession(kKey, kSecret);
  std::string many = "nuvari://event/many?";
  // The trailing "&" also leaves an empty last item for the parser to cope with.
  for (int i = 0; i < 100'000; ++i) many += "k" + std::to_string(i) + "=v&";
  // About 8 MiB of name and 1 MiB of bare percent signs, none of which begins a valid escape.
  const std::string huge = "nuvari://event/" + std::string(8 << 20, 'x') + "?a=" + std::string(1 << 20, '%');
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The pair appears once as
  // raw bytes and once percent-encoded, so both routes into the decoder are covered.
  const std::string invalidUtf8 = "nuvari://event/\xff\xfe?bad=\xc3\x28&ok=1&esc=%c3%28";
  static constexpr char kNuls[] = "nuvari://event/a\0b?c=\0";
  // The explicit length keeps the embedded NULs and leaves off only the literal's own terminator.
  // Building the string from the pointer alone would stop at the first NUL.
  const std::string nuls(kNuls, sizeof kNuls - 1);
  // 65536 slashes make a path of nothing but empty segments.
  const std::string deepPath = "nuvari://revenue/" + std::string(1 << 16, '/');
  for (const std::string& url : {many, huge, invalidUtf8, nuls, deepPath, std::string("nuvari://%%%/%?&&&==")}) {
    EXPECT_TRUE(Nuvari::processJSRequestWK(&webView_, url));
  }
  // One reply for each of the six URLs, so malformed input still gets the normal answer.
  EXPECT_EQ(webView_.scripts().size(), 6u);

  // The many-items event keeps the first keys up to the cap.
  std::optional<facade::BridgeCommand> command = facade::parseBridgeUrl(many);
  ASSERT_TRUE(command && command->arguments);
  EXPECT_EQ(command->arguments->size(), facade::kMaxBridgeArguments);
  EXPECT_EQ(command->arguments->find("k0")->stringOr(""), "v");

  // Invalid UTF-8: the path does not decode (no name); raw bytes in a value
  // do not decode either (key dropped); valid items are kept.
  command = facade::parseBridgeUrl(invalidUtf8);
  ASSERT_TRUE(command && command->arguments);
  EXPECT_EQ(command->name, "");
  // Both broken values lose their keys, leaving only ok. The is_revenue_event flag seen on queued
  // events is absent because the parser's own output does not contain it.
  EXPECT_EQ(newZpJSON(Value(*command->arguments)), R"({"ok":"1"})");
}

}  // namespace
}  // namespace nuvari::testing
