// Scripted answers as a plain HTTP client sees them, the script file and the
// accounts file given at start, and a clean stop.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "service_fixture.h"

namespace nuvari::service::testing {
namespace {

// Drives a service with scripted answers: a test queues a script, sends a signed request with
// post, then checks both what the client received and what the service recorded in lastRequest.
// The ServiceTest cases talk to the fixture's service, while the ServiceProcessTest cases start a
// process of their own to check start-up files, refused arguments and base URLs. Order matters
// within a case, because a script without "always" is used up by the requests it matches, and one
// left over would answer a later request instead.
Params startQuery() { return common({{"s", "S"}, {"k", "ZPID"}, {"u", "U"}}); }

TEST_F(ServiceTest, ScriptedFieldsStatusAndRemovalsReachTheClient) {
  // The fields are laid over the default answer instead of replacing it: "status" stays "ok"
  // although the HTTP status is 500, and "result" is absent only because "remove" names it.
  ASSERT_TRUE(svc().script(
      "start", json{{"fields", {{"ddl", "myapp://promo"}, {"first_time", true}, {"attribution_info", {{"network", "x"}}}}},
                    {"remove", {"result"}},
                    {"http_status", 500}}));
  auto res = post("start", startQuery());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json answer = answerOf(res);
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["ddl"], "myapp://promo");
  EXPECT_EQ(answer["first_time"], true);
  EXPECT_EQ(answer["attribution_info"]["network"], "x");
  EXPECT_FALSE(answer.contains("result"));
  json rec = lastRequest();
  EXPECT_TRUE(rec["answer"]["scripted"].get<bool>());
  EXPECT_EQ(rec["answer"]["http_status"], 500);
  EXPECT_EQ(rec["answer"]["fields"]["ddl"], "myapp://promo");

  // The script was used up: the next start gets the default answer.
  json next = answerOf(post("start", startQuery()));
  EXPECT_TRUE(next.contains("result"));
  EXPECT_FALSE(next.contains("ddl"));
}

TEST_F(ServiceTest, ScriptQueuesFollowOrderTimesAndAccount) {
  // The four posts below use the queue in order: "times" 2 answers i = 0 and 1, the entry without
  // "times" answers i = 2 once, and i = 3 passes over the entry bound to key-ndid and gets the
  // default answer. A "body" replaces the whole answer, which is why the first two compare equal
  // to the bare error object.
  ASSERT_TRUE(svc().script(json::array({
      json{{"endpoint", "event"}, {"body", {{"status", "error"}}}, {"times", 2}},
      json{{"endpoint", "event"}, {"fields", {{"n", 3}}}},
      json{{"endpoint", "event"}, {"account", "key-ndid"}, {"fields", {{"mine", true}}}},
  })));
  std::vector<json> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(answerOf(post("event", eventQuery("e", std::to_string(i)), {{"e", "{}"}})));
  EXPECT_EQ(answers[0], (json{{"status", "error"}}));
  EXPECT_EQ(answers[1], (json{{"status", "error"}}));
  EXPECT_EQ(answers[2]["n"], 3);
  EXPECT_EQ(answers[3], (json{{"status", "ok"}}));
  // The account's own entry was left for that account.
  Params other = eventQuery("e", "9");
  // Relies on eventQuery putting the account key first. The request is then signed with that
  // account's own secret, since a signature made with another secret is refused.
  other[0].second = "key-ndid";
  EXPECT_EQ(answerOf(post("event", other, {{"e", "{}"}}, false, "secret-ndid"))["mine"], true);
  EXPECT_EQ(svc().counters()["scripted_pending"], 0);

  // An "always" entry is not used up, so all three requests below get it; reset is what removes
  // it.
  ASSERT_TRUE(svc().script("config", json{{"always", true}, {"body", {{"admon_batching", {{"debug", true}}}}}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(json::parse(post("config", common({{"rt", "json"}}))->body)["admon_batching"]["debug"], true);
  }
  ASSERT_TRUE(svc().reset());
  // The default answer has debug off, which shows that the three answers above came from the
  // script.
  EXPECT_EQ(json::parse(post("config", common({{"rt", "json"}}))->body)["admon_batching"]["debug"], false);
}

TEST_F(ServiceTest, ScriptedMisbehaviourIsObservableFromAPlainClient) {
  struct Case {
    const char* action;
    bool responds;   // an HTTP response arrives at all
  };
  // A dropped or truncated answer reaches the client as no result at all, while garbage arrives as
  // a complete HTTP response whose body cannot be decoded.
  for (const Case& c : {Case{"drop", false}, Case{"truncate", false}, Case{"garbage", true}}) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(svc().script("event", json{{"action", c.action}}));
    auto res = post("event", eventQuery("e", "1"), {{"e", "{}"}});
    EXPECT_EQ(static_cast<bool>(res), c.responds);
    if (res) {
      EXPECT_EQ(decodeAnswerBody(res->body), std::nullopt);
    }
    // The request is recorded with its action even when the client received nothing.
    EXPECT_EQ(lastRequest()["answer"]["action"], c.action);
    // The service carries on normally afterwards.
    EXPECT_EQ(answerOf(post("event", eventQuery("e", "2"), {{"e", "{}"}}))["status"], "ok");
  }
  // A delay longer than the client waits: the client gives up, the service does not.
  ASSERT_TRUE(svc().script("start", json{{"delay_ms", 1500}}));
  // The 200 ms read timeout is far below the scripted 1500 ms, so the wait ends on the client's
  // side with an empty result.
  auto cli = client();
  cli->set_read_timeout(std::chrono::milliseconds(200));
  std::string target = pathOf(svc().mainBase()) + "start?" + signedQuery(startQuery(), kSecret);
  auto slow = cli->Post(target.c_str(), "{}", "application/json");
  EXPECT_FALSE(slow);
  EXPECT_EQ(lastRequest()["answer"]["delay_ms"], 1500);
  EXPECT_EQ(answerOf(post("start", startQuery()))["status"], "ok");
}

TEST_F(ServiceTest, MalformedScriptsAreRefusedByTheControlApi) {
  // Each entry has one defect: no endpoint, an unknown action, an impossible HTTP status, an
  // unknown member, and a value that is neither an object nor an array.
  for (const json& bad : {json{{"fields", {{"x", 1}}}}, json{{"endpoint", "start"}, {"action", "explode"}},
                          json{{"endpoint", "start"}, {"http_status", 42}}, json{{"endpoint", "start"}, {"bogus", 1}},
                          json("text")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(svc().script(bad));
  }
  EXPECT_EQ(svc().counters()["scripted_pending"], 0);
}

// The process id keeps files of parallel runs apart. The stream is a temporary, so the text is
// flushed and the file closed before the path is returned. The caller removes the file.
std::string writeTemp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << text;
  return path;
}

TEST(ServiceProcessTest, ScriptAndAccountsFilesAreReadAtStart) {
  std::string accounts = writeTemp("accounts", R"({"accounts":[{"key":"file-key","secret":"file-secret"}]})");
  std::string script = writeTemp("script", R"([{"endpoint":"start","fields":{"config_changed":true}}])");
  ServiceSettings settings;
  settings.binary = NUVARI_SERVICE_BINARY;
  settings.scriptFile = script;
  settings.extraArgs = {"--accounts-file", accounts};
  ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();
  httplib::Client cli(svc.origin());
  // The key file-key is known only from the accounts file, so an accepted request shows that the
  // file was read. With "rt" set to json the answer is plain JSON and is parsed directly.
  Params q = {{"a", "file-key"}, {"nuvari_install_id", "i"}, {"s", "S"}, {"k", "Z"}, {"u", "U"}, {"rt", "json"}};
  auto res = cli.Post((pathOf(svc.mainBase()) + "start?" + signedQuery(q, "file-secret")).c_str(), "{}",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["config_changed"], true);
  EXPECT_TRUE(svc.stop());  // SIGTERM ends it with status 0
  std::remove(accounts.c_str());
  std::remove(script.c_str());
}

TEST(ServiceProcessTest, BadCommandLinesFailToStart) {
  // Each list must stop the start by itself: an account without a secret, a script file that does
  // not exist, an address this machine is not expected to own, and missing TLS files. The trace
  // below reads two elements, so a list needs at least two.
  for (std::vector<std::string> args : {std::vector<std::string>{"--account", "no-secret"},
                                        std::vector<std::string>{"--script", "/nonexistent/script.json"},
                                        std::vector<std::string>{"--listen", "10.255.255.1:0"},
                                        std::vector<std::string>{"--tls-cert", "/nonexistent.pem", "--tls-key",
                                                                 "/nonexistent.key"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.extraArgs = args;
    ServiceProcess svc(settings);
    EXPECT_FALSE(svc.running());
    EXPECT_FALSE(svc.error().empty());
  }
}

TEST(ServiceProcessTest, BaseUrlsAreDistinctAndEndInApiV1) {
  ServiceProcess svc({{"k", "s"}});
  ASSERT_TRUE(svc.running()) << svc.error();
  EXPECT_NE(svc.mainBase(), svc.alternateBase());
  for (const std::string& base : {svc.mainBase(), svc.alternateBase()}) {
    // "/api/v1/" has 8 characters, so this takes exactly the tail of the URL.
    EXPECT_EQ(base.substr(base.size() - 8), "/api/v1/");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  }
  EXPECT_GT(svc.port(), 0);
  auto health = svc.control("GET", "health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["main"], svc.mainBase());
}

}  // namespace
}  // namespace nuvari::service::testing
