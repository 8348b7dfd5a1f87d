// End to end through the C interface: the C program c_app (compiled as C,
// linked with the shared library) runs as a process of its own against the
// stand-in service. Checks that its events arrive with their attributes, and
// that its callbacks ran on a library thread with their user pointer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nuvari_service/client.h"
#include "support/sandbox.h"

#ifndef NUVARI_CAPI_C_APP
#error "the C interface tests need the c_app program"
#endif
#ifndef NUVARI_CAPI_C_EXIT_APP
#error "the C interface tests need the c_exit_app program"
#endif

namespace nuvari::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "c-key";
constexpr const char* kSecret = "c-secret";

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(parsed);
  }
  return lines;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs c_app against a stand-in service until it has delivered its four
// reports (two events and two revenue events; the rejected one must not be
// among them) and printed a line for each callback in `callbacks`, then
// closes its input so that it reads its last values and exits.
class CAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.running()) << svc_.error();
    dir_ = makeTempDir("nuvari-capi-e2e");
  }
  void TearDown() override { removeTree(dir_); }

  // The app's events as the service received them; its output lines keyed
  // by callback or reader name in lines_.
  json run(const std::vector<std::string>& callbacks, const std::string& openUrl = "") {
    const std::string out = dir_ + "/stdout";
    const std::string err = dir_ + "/stderr";
    const std::string command = std::string(NUVARI_CAPI_C_APP) + " " + svc_.mainBase() + " " +
                                svc_.alternateBase() + " " + dir_ + "/data " + kKey + " " + kSecret +
                                (openUrl.empty() ? "" : " '" + openUrl + "'") + " >" + out + " 2>" + err;
    FILE* app = popen(command.c_str(), "w");
    if (app == nullptr) return json::array();
    const json events = svc_.waitForEvents(4, "", 30s);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!allPrinted(out, callbacks) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pclose(app), 0) << fileText(err);
    for (const json& line : jsonLines(out)) {
      lines_[line.contains("callback") ? line.value("callback", "") : line.value("reader", "")] = line;
    }
    output_ = fileText(out);
    return events;
  }

  static bool allPrinted(const std::string& path, const std::vector<std::string>& callbacks) {
    std::set<std::string> seen;
    for (const json& line : jsonLines(path)) seen.insert(line.value("callback", ""));
    for (const std::string& name : callbacks) {
      if (!seen.count(name)) return false;
    }
    return true;
  }

  service::ServiceProcess svc_{{{kKey, kSecret}}};
  std::string dir_;
  std::map<std::string, json> lines_;
  std::string output_;
};

TEST_F(CAppTest, EventsArriveWithAttributesAndCallbacksRunOnALibraryThread) {
  ASSERT_TRUE(svc_.script(
      "start",
      {{"fields",
        {{"ddl", "myapp://promo/7"}, {"attribution_info", {{"campaign", "spring"}, {"network", "demo"}}}}}}));
  const json events = run({"attribution", "deferred_deep_link", "short_link"});

  std::map<std::string, std::vector<json>> byName;
  for (const json& e : events) byName[e.value("name", "")].push_back(e["arguments"]);
  ASSERT_EQ(byName["level_done"].size(), 1u) << events.dump();
  const json& level = byName["level_done"][0];
  EXPECT_EQ(level["level"], 3);
  EXPECT_EQ(level["mode"], "hard");
  EXPECT_EQ(level["ratio"], 0.5);
  EXPECT_EQ(level["tags"], json::array({"a", "b"}));
  EXPECT_EQ(level["player"], "Zo\xc3\xab");
  EXPECT_TRUE(level["bonus"].is_null());
  EXPECT_EQ(level["nested"], json({{"x", true}}));
  EXPECT_EQ(level["is_revenue_event"], false);
  ASSERT_EQ(byName["tutorial_begin"].size(), 1u);
  EXPECT_EQ(byName["tutorial_begin"][0], json({{"is_revenue_event", false}}));
  EXPECT_EQ(byName.count("broken"), 0u);

  ASSERT_EQ(byName["__iap__"].size(), 2u) << events.dump();
  const json& sword = byName["__iap__"][0].contains("item") ? byName["__iap__"][0] : byName["__iap__"][1];
  const json& gems = byName["__iap__"][0].contains("item") ? byName["__iap__"][1] : byName["__iap__"][0];
  EXPECT_EQ(sword["item"], "sword");
  EXPECT_EQ(sword["pcc"], "EUR");
  EXPECT_EQ(sword["r"], 4.99);
  EXPECT_EQ(sword["is_revenue_event"], true);
  EXPECT_EQ(gems["pk"], "gem-pack");
  EXPECT_EQ(gems["pn"], "Gems");
  EXPECT_TRUE(gems["pc"].is_null());
  EXPECT_EQ(gems["pq"], 2);
  EXPECT_EQ(gems["pp"], 1.0);

  // The wrapper name and the configuration's global property travel with
  // the requests.
  const json requests = svc_.requests("event");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["query"].value("sdk", ""), "Nuvari/12.4.2-c-app/1.0") << requests[0]["query"].dump();
  EXPECT_EQ(requests[0]["decoded"]["global_properties"], json({{"plan", "gold"}}))
      << requests[0]["decoded"].dump();

  ASSERT_TRUE(lines_.count("attribution")) << output_;
  EXPECT_EQ(lines_["attribution"]["attribution"], json({{"campaign", "spring"}, {"network", "demo"}}));
  EXPECT_EQ(lines_["attribution"]["user"], 42);
  EXPECT_EQ(lines_["attribution"]["other_thread"], true);
  ASSERT_TRUE(lines_.count("deferred_deep_link")) << output_;
  EXPECT_EQ(lines_["deferred_deep_link"]["link"], "myapp://promo/7");
  EXPECT_EQ(lines_["deferred_deep_link"]["other_thread"], true);

  // The session id the app read is the one its events carry.
  ASSERT_TRUE(lines_.count("session_id"));
  EXPECT_EQ(lines_["session_id"]["value"], events[0]["session"]);
  EXPECT_EQ(lines_["session_id"]["value"].get<std::string>().size(), 36u);
  ASSERT_TRUE(lines_.count("device_id"));
  EXPECT_EQ(lines_["device_id"]["value"], requests[0]["query"].value("u", ""));
  EXPECT_EQ(json::parse(lines_["global_properties"]["value"].get<std::string>()), json({{"plan", "gold"}}));

  // The second start made no second session; the short link came back.
  EXPECT_EQ(svc_.requests("start").size(), 1u);
  ASSERT_TRUE(lines_.count("short_link")) << output_;
  EXPECT_EQ(lines_["short_link"]["short_link"].get<std::string>().rfind("https://short.nuvari.test/", 0), 0u)
      << lines_["short_link"].dump();
  EXPECT_TRUE(lines_["short_link"]["error"].is_null());
  EXPECT_EQ(lines_["short_link"]["other_thread"], true);
  const json shortened = svc_.requests("shorten_link");
  ASSERT_EQ(shortened.size(), 1u);
  EXPECT_NE(shortened[0].dump().find("referring_user_name=Ann"), std::string::npos) << shortened[0].dump();
  EXPECT_EQ(lines_.count("link"), 0u);  // no link callback was set
}

TEST_F(CAppTest, TheLinkThatOpenedTheAppReachesTheLinkCallback) {
  const std::string link = "https://go.nuvari.test/p?_dl=app%3A%2F%2Fshop&_p=spring&c=1";
  EXPECT_EQ(run({"link", "short_link"}, link).size(), 4u);
  ASSERT_TRUE(lines_.count("link")) << output_;
  const json& got = lines_["link"];
  EXPECT_EQ(got["deep_link"], "app://shop");
  EXPECT_EQ(got["passthrough"], "spring");
  EXPECT_EQ(got["url"], link);
  EXPECT_EQ(got["is_deferred"], 0);
  EXPECT_EQ(got["url_parameters"], (json{{"_dl", "app://shop"}, {"_p", "spring"}, {"c", "1"}}));
  EXPECT_EQ(got["user"], 42);
  EXPECT_EQ(got["other_thread"], true);
  // The link went to the service with the session that it started.
  const json starts = svc_.requests("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["query"].value("nuvari_link", ""), link);
}

// The library's threads run until the process ends, so its exit handlers
// run beside them; what the app stored just before a normal exit is kept.
TEST(CExitAppTest, APreferenceStoredJustBeforeANormalExitIsKept) {
  const std::string dir = makeTempDir("nuvari-capi-exit");
  const auto run = [&](const std::string& value) {
    const std::string command = std::string(NUVARI_CAPI_C_EXIT_APP) + " " + dir + " " + value;
    std::string out;
    FILE* app = popen(command.c_str(), "r");
    if (app == nullptr) return std::make_pair(-1, out);
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, app) != nullptr) out += buffer;
    return std::make_pair(pclose(app), out);
  };
  const auto [firstStatus, first] = run("one");
  EXPECT_EQ(firstStatus, 0);
  EXPECT_EQ(json::parse(first, nullptr, false), json::object());
  const auto [secondStatus, second] = run("two");
  EXPECT_EQ(secondStatus, 0);
  EXPECT_EQ(json::parse(second, nullptr, false), json({{"exit_test", "one"}})) << second;
  removeTree(dir);
}

}  // namespace
}  // namespace nuvari::testing
