// End to end: nuvari-host as a real process (the library, the simulated
// phone, real SQLite files, real HTTP) against the stand-in service started
// by the test. Checks what arrives: session ids, deltas, sequence numbers,
// continued sessions after a relaunch, and nothing lost to a kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_fixture.h"
#include "host/host_install.h"

namespace nuvari::testing {
namespace {

TEST_F(HostTest, EventsArriveWithTheirSessionDeltaAndSequence) {
  // Scenario seconds are scaled: at the fixture's scale of 10, "sleep 4" takes about 0.4 s of real
  // time, yet the reported deltas must show the full 4.
  const HostRun r = run(
      "start\n"
      "event first\n"
      "sleep 4\n"
      "event second level=3\n"
      "revenue EUR 4.99\n"
      "wait-delivered 20\n");
  ASSERT_EQ(r.status, 0) << stderrText();

  const std::vector<std::string> sessions = startedSessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::vector<json> events = eventQueries();
  ASSERT_EQ(events.size(), 3u) << stderrText();
  // Looked up by name, so the test does not depend on the order of arrival; the sequence numbers
  // below carry the order of reporting.
  std::map<std::string, json> byName;
  for (const json& q : events) {
    EXPECT_EQ(q.value("s", ""), sessions[0]);
    byName[q.value("n", "")] = q;
  }
  ASSERT_TRUE(byName.count("first") && byName.count("second") && byName.count("__iap__"));
  EXPECT_EQ(byName["first"].value("seq", ""), "1");
  EXPECT_EQ(byName["second"].value("seq", ""), "2");
  EXPECT_EQ(byName["__iap__"].value("seq", ""), "3");
  const double gap = number(byName["second"], "t") - number(byName["first"], "t");
  // The upper bound leaves 2 scaled seconds, 0.2 s of real time, for the work between the two
  // reports.
  EXPECT_GE(gap, 4.0);
  EXPECT_LT(gap, 6.0);
}

TEST_F(HostTest, RelaunchWithinTheTimeoutContinuesTheSession) {
  ASSERT_EQ(run("start\nevent before\nwait-delivered 20\nbackground\n").status, 0) << stderrText();
  // Each run() is a new process on the same data directory, so this is a relaunch of the same
  // install with its clock moved 20 s on, short of the session timeout.
  ASSERT_EQ(run("start\nevent after\nwait-delivered 20\n", "--clock-advance 20").status, 0) << stderrText();

  EXPECT_EQ(startedSessions().size(), 1u) << "a continued session is not announced again";
  const std::vector<json> events = eventQueries();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("n", ""), "before");
  EXPECT_EQ(events[1].value("n", ""), "after");
  EXPECT_EQ(events[1].value("s", ""), events[0].value("s", ""));
  // The sequence counter is stored with the session: "before" took 1 in the first process, so
  // "after" gets 2 in the second.
  EXPECT_EQ(events[1].value("seq", ""), "2");
  EXPECT_GE(number(events[1], "t"), 20.0) << "the delta counts from the session's own start";
}

TEST_F(HostTest, RelaunchAfterTheTimeoutStartsANewSession) {
  // Here the relaunch happens inside one scenario, 61 s after going to the background, which is
  // past the timeout. The second "start" is needed to start the library again.
  ASSERT_EQ(run("start\nevent before\nwait-delivered 20\nbackground\nrelaunch 61\nstart\nevent after\nwait-delivered 20\n").status, 0)
      << stderrText();
  const std::vector<std::string> sessions = startedSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);
  const std::vector<json> events = eventQueries();
  ASSERT_EQ(events.size(), 2u);
  // startedSessions() is in arrival order, so index 1 is the session begun after the relaunch.
  EXPECT_EQ(events[1].value("s", ""), sessions[1]);
  // Numbering restarts with the session, although the same install has already sent an event.
  EXPECT_EQ(events[1].value("seq", ""), "1");
}

TEST_F(HostTest, CrashLosesNothingReportedBeforeIt) {
  // The first launch cannot reach any service: everything it reports stays
  // stored on the device when the process is killed.
  std::string scenario = "start\n";
  for (int i = 1; i <= 20; ++i) scenario += "event e" + std::to_string(i) + "\n";
  scenario += "revenue EUR 1.5\ncrash\n";
  // Passing apiBase replaces both the main and the alternate base, so no fallback can reach the
  // test service either.
  const HostRun killed = run(scenario, "", "http://127.0.0.1:9/api/v1/");
  ASSERT_EQ(killed.status, 0) << stderrText();
  // With no request seen so far, whatever arrives after the next run must come from what the
  // killed process had stored.
  EXPECT_TRUE(service_->requests().empty());

  ASSERT_EQ(run("start\nwait-delivered 30\n").status, 0) << stderrText();
  std::set<std::string> names;
  // The 20 events and one revenue report make 21 numbers. 21 distinct numbers in 21 accepted
  // requests leave no room for a lost or repeated report.
  std::set<std::string> sequences;
  for (const json& q : eventQueries()) {
    names.insert(q.value("n", ""));
    sequences.insert(q.value("seq", ""));
  }
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(names.count("e" + std::to_string(i))) << "e" << i;
  EXPECT_TRUE(names.count("__iap__"));
  EXPECT_EQ(sequences.size(), 21u) << "each report arrives once, with its own sequence number";
  EXPECT_EQ(eventQueries().size(), 21u);
  EXPECT_EQ(startedSessions().size(), 2u) << "the killed launch's session and the relaunch's";
}

TEST_F(HostTest, FirstStartWithoutAnAnswerIsRetriedAsTheFirstInstall) {
  // The first two start exchanges fail (server error pages); the start that
  // finally gets through still carries the install's attribution facts.
  ASSERT_TRUE(service_->script("start", json{{"http_status", 500}, {"action", "garbage"}, {"times", 2}}));
  // The clipboard text set here must come back as "ecid" in the start query. Scale 100 makes
  // simulated time pass ten times faster than the fixture's default.
  const HostRun r = run("start clipboard-attribution=on\nwait-delivered 120\n",
                        "--time-scale 100 --device pasteboard=__nuvari_ddl__promo,pasteboard_web_url=true");
  ASSERT_EQ(r.status, 0) << stderrText();
  // Reads the requests directly instead of through startedSessions(), which keeps only accepted
  // ones; the failed exchanges have to be counted too.
  const json starts = service_->requests("start");
  // Two scripted failures and the one that gets through.
  ASSERT_EQ(starts.size(), 3u) << stderrText();
  for (const json& start : starts) {
    const json& q = start["query"];
    // A failed exchange must not use up the first-install state, so all three attempts are checked
    // for the same facts, not just the last.
    EXPECT_EQ(q.value("is", ""), "true");
    EXPECT_EQ(q.value("attribution_token", ""), "simulated-attribution-token");
    EXPECT_EQ(q.value("ecid", ""), "__nuvari_ddl__promo");
  }
  EXPECT_EQ(starts[2]["answer"].value("http_status", 0), 200);
  // Once answered, the install is no longer new.
  ASSERT_EQ(run("start\nwait-delivered 30\n", "--clock-advance 100").status, 0) << stderrText();
  // The service still holds the three starts of the first run, so the new one is the fourth, at
  // index 3. The clock was moved 100 s to pass the session timeout; a continued session would send
  // no start.
  const json later = service_->requests("start");
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[3]["query"].value("is", ""), "false");
  EXPECT_FALSE(later[3]["query"].contains("attribution_token"));
}

TEST_F(HostTest, AnEventFailingFourTimesCarriesItsRetryCountFromTheFifthAttempt) {
  // The report goes through the journal; its first attempt counts 0.
  ASSERT_TRUE(service_->script("event", json{{"http_status", 500}, {"action", "garbage"}, {"times", 4}}));
  const HostRun r = run("start\nevent retried\nwait-delivered 120\n", "--time-scale 100");
  ASSERT_EQ(r.status, 0) << stderrText();
  std::vector<json> attempts;
  // Filtered by name and not by verdict, so that failed attempts are included.
  for (const json& req : service_->requests("event")) {
    if (req["query"].value("n", "") == "retried") attempts.push_back(req["query"]);
  }
  ASSERT_EQ(attempts.size(), 5u) << stderrText();
  // Attempt i has i failures behind it, and the count is left out while that is 0 to 3. The fifth
  // attempt, i = 4, is the first to carry it, as "4".
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(attempts[i].contains("rc")) << i;
  EXPECT_EQ(attempts[4].value("rc", ""), "4");
}

TEST_F(HostTest, CrashAtOnceWhileTheFirstResolveIsHeldLosesNothing) {
  // A fresh install whose first resolve answer is held back: the app reports
  // and is killed the moment the last report returns.
  ASSERT_TRUE(service_->script("resolve", {{"delay_ms", 20000}}));
  std::string scenario = "start\n";
  // The number n tells the otherwise equal events apart, so a lost one and a repeated one can both
  // be seen after the relaunch.
  for (int i = 1; i <= 300; ++i) scenario += "event burst n=" + std::to_string(i) + "\n";
  scenario += "crash\n";
  ASSERT_EQ(run(scenario).status, 0) << stderrText();
  EXPECT_TRUE(eventQueries().empty()) << "nothing could be sent before the identity was known";

  ASSERT_EQ(run("start\nwait-delivered 60\n").status, 0) << stderrText();
  std::map<std::string, int> arrivals;
  // The key is the JSON text of n, which works for a number as well as a string. Events without n
  // would all fall under "null" and bring the count of keys below 300.
  for (const json& e : service_->events("burst")) arrivals[e["arguments"].value("n", json()).dump()]++;
  // 300 keys prove that nothing was lost; a count of 1 for each proves that nothing was sent
  // twice.
  EXPECT_EQ(arrivals.size(), 300u);
  for (const auto& [n, count] : arrivals) EXPECT_EQ(count, 1) << "event n=" << n;
  EXPECT_EQ(startedSessions().size(), 2u) << "the killed launch's session and the relaunch's";
}

TEST_F(HostTest, ConsentAndCustomUserIdReportedBeforeAKillReachTheirEndpointsAfterTheRelaunch) {
  // The first launch cannot reach the service; it is killed at once (the
  // records may be in the journal only) or once they are stored as rows.
  for (const std::string kill : {"crash", "crash-when-stored"}) {
    SCOPED_TRACE(kill);
    // Both rounds use one service, so the requests of the first must be cleared before the second
    // counts its own.
    ASSERT_TRUE(service_->reset());
    // A new install for each round; the two run() calls on it are its two launches. The dead
    // address is given for both bases.
    HostInstall app(kKey, kSecret);
    const std::string dead = "http://127.0.0.1:9/api/v1/";
    app.run("start\nopt-in\nunder-13\ncustom-user-id first-id\n" + kill + "\n", dead, dead);
    ASSERT_EQ(app.status(), 0) << app.log();
    // The relaunch sets another id: the earlier record still tells the id
    // it was made with.
    app.run("start\ncustom-user-id second-id\nwait-delivered 30\n", service_->mainBase(),
            service_->alternateBase());
    ASSERT_EQ(app.status(), 0) << app.log();

    // Multisets, so a record delivered twice after the relaunch makes the comparison fail; a set
    // would hide it.
    std::multiset<std::string> ops, ids;
    for (const json& r : service_->requests("opengdpr")) {
      EXPECT_EQ(r.value("verdict", ""), "accepted");
      ops.insert(r["query"].value("op", ""));
    }
    for (const json& r : service_->requests("set_device_for_custom_id")) {
      EXPECT_EQ(r.value("verdict", ""), "accepted");
      ids.insert(r["query"].value("custom_user_id", ""));
    }
    EXPECT_EQ(ops, (std::multiset<std::string>{"consent", "under_13"})) << app.log();
    // "first-id" must arrive even though the relaunch has set "second-id" by then: a stored record
    // keeps its own value and does not read the current one when sent.
    EXPECT_EQ(ids, (std::multiset<std::string>{"first-id", "second-id"})) << app.log();
    // These records have endpoints of their own and must not also go out as ordinary events under
    // their internal names.
    for (const json& r : service_->requests("event")) {
      const std::string name = r["query"].value("n", "");
      EXPECT_NE(name, "GDPREvent");
      EXPECT_NE(name, "CustomUserIdEvent");
    }
    EXPECT_EQ(startedSessions().size(), 2u);
  }
}

TEST_F(HostTest, TheSessionStartGoesOutBeforeTheEventsOfItsSession) {
  // The service cannot be reached at launch: the first resolves get error
  // pages or a dropped connection, while the app reports five events.
  // Batched and one by one.
  const json errorPages = {{"http_status", 503}, {"action", "garbage"}, {"times", 3}};
  const json dropped = {{"action", "drop"}, {"times", 3}};
  struct Case {
    json failure;
    std::string batching;
  };
  // Both kinds of failure are tried with both ways of sending, because the order of start and
  // events has to hold in all four.
  const Case cases[] = {
      {errorPages, ""}, {errorPages, "batching on 1\n"}, {dropped, ""}, {dropped, "batching on 1\n"}};
  for (const Case& c : cases) {
    const std::string& batching = c.batching;
    SCOPED_TRACE(c.failure.dump() + (batching.empty() ? " one by one" : " batched"));
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(service_->script("resolve", c.failure));
    HostInstall app(kKey, kSecret);
    std::string scenario = "start\n" + batching;
    for (int i = 1; i <= 5; ++i) scenario += "event e" + std::to_string(i) + "\n";
    scenario += "flush\nwait-delivered 120\n";
    app.run(scenario, service_->mainBase(), service_->alternateBase(), "--time-scale 100");
    ASSERT_EQ(app.status(), 0) << app.log();

    std::vector<std::string> order;
    // All endpoints are read as one list in arrival order; separate lists for start and event
    // could not show which came first. Requests that were not accepted are skipped, so a failed
    // attempt does not count as the start.
    for (const json& r : service_->requests()) {
      if (r.value("verdict", "") != "accepted") continue;
      const std::string endpoint = r.value("endpoint", "");
      if (endpoint == "start" || endpoint == "event") order.push_back(endpoint);
    }
    // A lower bound only: further resolves after the answered one are allowed.
    EXPECT_GE(service_->requests("resolve").size(), 4u) << "three failed resolves, then one answered";
    ASSERT_FALSE(order.empty()) << app.log();
    EXPECT_EQ(order.front(), "start") << app.log();
    // Together with the check of the front element, this shows that the one start precedes all
    // events.
    EXPECT_EQ(std::count(order.begin(), order.end(), "start"), 1);
    std::set<std::string> names;
    // events() is used instead of eventQueries(), which reads a single name per request, so that
    // the batched cases can be checked the same way.
    for (const json& e : service_->events()) names.insert(e.value("name", ""));
    EXPECT_EQ(names, (std::set<std::string>{"e1", "e2", "e3", "e4", "e5"}));
  }
}

TEST_F(HostTest, BadCommandsAreReportedAndTheRunGoesOn) {
  // Three commands fail here: an event before the start, an unknown command, and a revenue whose
  // amount is not a number.
  const HostRun r = run("event before-start\nfrobnicate\nrevenue EUR lots\nstart\nevent ok\nwait-delivered 20\n");
  // The run carries on after a bad command but still ends with a nonzero status, so a mistyped
  // scenario fails the tests that expect 0.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(stderrText().find("frobnicate"), std::string::npos);
  const std::vector<json> events = eventQueries();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("n", ""), "ok");
  // The refused reports took no sequence number: the first accepted event is still number 1.
  EXPECT_EQ(events[0].value("seq", ""), "1");
}

TEST_F(HostTest, VerboseRunPrintsTheLibraryDiagnostics) {
  ASSERT_EQ(run("start\nstop-tracking\nevent while_stopped\nresume-tracking\nevent level_done\nwait-delivered 20\n",
                "--verbose")
                .status,
            0)
      << stderrText();
  const std::string err = stderrText();
  // Matched as parts of lines; the level_done debug entry stops at "#" because what follows is not
  // compared.
  for (const std::string line : {"log info: start with account key 'host-key'",
                                 "log info: event 'while_stopped' ignored: tracking is stopped",
                                 "log debug: event 'level_done' #", "log info: event 'level_done' accepted (HTTP 200)",
                                 "log info: start accepted (HTTP 200)"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // The secret is passed on the command line, and even verbose output must not repeat it.
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  // Without --verbose the library says nothing.
  std::ofstream(dir_ + "/stderr", std::ios::trunc).close();
  // run() appends to the stderr file, so without emptying it first the verbose lines above would
  // still be found here.
  ASSERT_EQ(run("start\nevent quiet\nwait-delivered 20\n").status, 0);
  EXPECT_EQ(stderrText().find("log "), std::string::npos) << stderrText();
}

// Store purchases and the web view, end to end: the simulated store's
// purchases reach the service as "__iapauto__" once its product is known,
// restored ones only after a start answer with "restored_iap", none after
// one with "block_iapauto".
TEST_F(HostTest, AutomaticPurchasesFollowTheStartAnswers) {
  // The first wait lets the start exchange finish before any purchase is made, since its answer
  // decides how purchases are treated.
  const std::string app = "start auto-iap=on\nwait-delivered 20\n";
  ASSERT_EQ(run(app +
                "product gems \"100 Gems\" 0.99 USD\n"
                "purchase gems quantity=2\n"
                "purchase gems restored\n"
                "purchase never.answered\n"
                "iap-complete gems name=shop level=3 pk=app-sku\n"
                "wait-delivered 20\n")
                .status,
            0)
      << stderrText();
  json automatic = service_->events("__iapauto__");
  // Of three purchases only the plain one is reported: the restored one lacks the "restored_iap"
  // permission, and never.answered has no known product.
  ASSERT_EQ(automatic.size(), 1u) << automatic.dump();
  const json& a = automatic[0]["arguments"];
  EXPECT_EQ(a.value("pk", ""), "gems");
  EXPECT_EQ(a.value("pn", ""), "100 Gems");
  EXPECT_EQ(a.value("pcc", ""), "USD");
  EXPECT_EQ(a.value("pq", 0), 2);
  // The price is per unit: two units at 0.99 give pp 0.99 and pq 2, not 1.98.
  EXPECT_DOUBLE_EQ(a.value("pp", 0.0), 0.99);
  // The fallback is the opposite of the expected value, so a missing field fails too.
  EXPECT_EQ(a.value("ptc", true), false);
  const json manual = service_->events("shop");
  ASSERT_EQ(manual.size(), 1u);
  // The store's product id wins over the pk=app-sku passed by the app, while other arguments such
  // as level are kept.
  EXPECT_EQ(manual[0]["arguments"].value("pk", ""), "gems");
  EXPECT_EQ(manual[0]["arguments"].value("level", 0), 3);

  // The scripted field reaches the app only in a start answer, so the next run moves its clock
  // past the timeout to make it send a start.
  ASSERT_TRUE(service_->script("start", json{{"fields", {{"restored_iap", true}}}}));
  ASSERT_EQ(run(app + "purchase gems restored\nwait-delivered 20\n", "--clock-advance 100").status, 0)
      << stderrText();
  automatic = service_->events("__iapauto__");
  ASSERT_EQ(automatic.size(), 2u) << automatic.dump();
  const json& restored = automatic[1]["arguments"];
  EXPECT_EQ(restored.value("ptc", false), true);
  // A restored purchase brings in no money, so its price is 0 and the 0.99 moves to
  // original_price. The scenario has no product command this time; the product is known from the
  // first run.
  EXPECT_DOUBLE_EQ(restored.value("pp", 1.0), 0.0);
  EXPECT_DOUBLE_EQ(restored.value("original_price", 0.0), 0.99);

  ASSERT_TRUE(service_->script("start", json{{"fields", {{"block_iapauto", true}}}}));
  ASSERT_EQ(run(app + "purchase gems\nwait-delivered 20\n", "--clock-advance 200").status, 0) << stderrText();
  // Still the two from the runs before, so the purchase just made added none.
  EXPECT_EQ(service_->events("__iapauto__").size(), 2u) << "blocked by the service";
}

TEST_F(HostTest, APurchaseWaitingForItsProductWhenKilledIsReportedOnceAfterTheRelaunch) {
  // The store's product answer takes 60 s; the app is killed after 1 s.
  ASSERT_EQ(run("start auto-iap=on\nwait-delivered 20\nproduct gems Gems 1.99 EUR\npurchase gems\nsleep 10\ncrash\n",
                "--device product_answer_delay=600")
                .status,
            0)
      << stderrText();
  EXPECT_TRUE(service_->events("__iapauto__").empty());
  // The relaunch finds the purchase kept on the device, and the store hands
  // the unfinished transaction over again.
  ASSERT_EQ(run("start auto-iap=on\nwait-delivered 20\n").status, 0) << stderrText();
  // A third launch gives a repeated report the chance to show up before the count is taken.
  ASSERT_EQ(run("start auto-iap=on\nwait-delivered 20\n", "--clock-advance 100").status, 0) << stderrText();
  const json reported = service_->events("__iapauto__");
  // The purchase comes back from two sides, the copy on the device and the store's transaction;
  // they must end as one report.
  ASSERT_EQ(reported.size(), 1u) << reported.dump();
  EXPECT_EQ(reported[0]["arguments"].value("pcc", ""), "EUR");
}

TEST_F(HostTest, JsonPurchasesAndBridgeNavigations) {
  const HostRun r = run(
      "bridge nuvari://event/too_early\n"
      "start\n"
      "revenue-json {\"transactionId\":\"9\",\"productId\":\"p\",\"quantity\":2} "
      "{\"attributes\":{\"name\":\"P\",\"offers\":[{\"currencyCode\":\"EUR\",\"price\":\"1.5\"}]}} name=json\n"
      "revenue-json {broken {}\n"
      "bridge nuvari://event/level_done?a=1&_rand_=0.5&b=x%20y#top\n"
      "bridge nuvari://revenue/USD/-1\n"
      "bridge https://example.com/\n"
      "wait-delivered 20\n");
  // Broken purchase JSON and refused navigations do not count as bad commands, so the status stays
  // 0.
  ASSERT_EQ(r.status, 0) << stderrText();
  std::vector<json> webviews;
  for (const json& line : r.callbacks) {
    if (line.value("callback", "") == "webview") webviews.push_back(line);
  }
  // One callback for each of the four bridge commands, in scenario order, including those that
  // report nothing.
  ASSERT_EQ(webviews.size(), 4u);
  // The script tells the page the current state: sessionStarted is false before "start" and true
  // for the navigation after it. The version is spelled out, so these strings change with the
  // library's version.
  EXPECT_EQ(webviews[0]["script"], "Nuvari.version='12.4.2';Nuvari.triggerActive=false;Nuvari.sessionStarted=false;");
  EXPECT_EQ(webviews[1]["script"], "Nuvari.version='12.4.2';Nuvari.triggerActive=false;Nuvari.sessionStarted=true;");
  // The negative revenue is still a bridge address and counts as handled, although it produces no
  // event; the https address is left to the web view, with no script.
  EXPECT_TRUE(webviews[2]["handled"].get<bool>());
  EXPECT_FALSE(webviews[3]["handled"].get<bool>());
  EXPECT_TRUE(webviews[3]["script"].is_null());

  std::map<std::string, json> byName;
  for (const json& e : service_->events()) byName[e.value("name", "")] = e["arguments"];
  // Only "json" and "level_done" remain; the early event, the broken JSON and the negative revenue
  // leave nothing behind.
  EXPECT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["json"].value("pq", 0), 2);
  // The offer gives its price as the text "1.5"; it must arrive as a number.
  EXPECT_DOUBLE_EQ(byName["json"].value("pp", 0.0), 1.5);
  // Compared as a whole to show what is dropped: _rand_ and the fragment are gone. Values are
  // decoded but stay text, so a is "1" and not 1.
  EXPECT_EQ(byName["level_done"], json({{"a", "1"}, {"b", "x y"}, {"is_revenue_event", false}}));
}

}  // namespace
}  // namespace nuvari::testing
