// End to end through nuvari-host: conversion values in managed and manual
// mode with the simulated ad-network framework, ad revenue aggregation
// switched on by the stored remote configuration (across a kill), its debug
// copies, and sending held back until the user answers the tracking prompt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_install.h"
#include "nuvari_service/client.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// Launches one host install repeatedly against a service made for each test and compares the
// callbacks with what the service accepted. Conversion-value tests script answers and follow a
// value from the answer through the framework call to the next event's query. Ad-revenue tests
// need an order of launches: configure() first, then a launch that stores the configuration, and
// only then one that reports revenue, since the switch is read from storage. The install's data
// directory carries state between launches, and scenario seconds pass at ten times real speed.
constexpr const char* kKey = "skan-key";
constexpr const char* kSecret = "skan-secret";
// The event name under which ad revenue travels; accepted() compares it with the "n" of the query.
constexpr const char* kAdRevenue = "__ADMON_USER_LEVEL_REVENUE__";

// The fixture pairs one service with one install, so the runs of a test share stored state and the
// service's record, while separate tests share neither.
class HostSkanAdmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<service::ServiceProcess>(
        std::initializer_list<std::pair<std::string, std::string>>{{kKey, kSecret}});
    // A fatal failure here keeps the test body from running against a service that did not start.
    ASSERT_TRUE(service_->running()) << service_->error();
  }
  void TearDown() override { service_->stop(); }

  // The exit status and error log of the latest run stay in install_ and are checked there by the
  // tests.
  std::vector<json> run(const std::string& scenario, const std::string& extra = "") {
    return install_.run(scenario, service_->mainBase(), service_->alternateBase(), extra);
  }
  // The account's remote configuration answer.
  void configure(bool aggregate, bool debug) {
    // The account is posted again with the same key and secret, now with a configuration. This has
    // to happen before the launch that fetches it.
    const json account{{"key", kKey},
                       {"secret", kSecret},
                       {"config", {{"status", "ok"}, {"admon_batching", {{"AggregateAdmonEvents", aggregate}, {"debug", debug}}}}}};
    ASSERT_TRUE(service_->control("POST", "accounts", &account).has_value());
  }
  // Accepted requests of an endpoint (their whole records), oldest first.
  std::vector<json> accepted(const std::string& endpoint, const std::string& name = "") const {
    std::vector<json> out;
    for (const json& r : service_->requests(endpoint)) {
      // An empty name takes the endpoint's accepted requests whatever their name. Whole records
      // are returned because callers also read "prefix" and "decoded".
      if (r.value("verdict", "") != "accepted") continue;
      if (!name.empty() && r["query"].value("n", "") != name) continue;
      out.push_back(r);
    }
    return out;
  }
  json admonTally() const {
    json all = service_->admonAggregates();
    // Unless exactly one install is tallied the result is an empty object, so the callers' value()
    // calls fall back to their defaults and the expectations fail instead of throwing.
    if (!all.contains("installs") || all["installs"].size() != 1) return json::object();
    return all["installs"].begin().value();
  }

  std::unique_ptr<service::ServiceProcess> service_;
  HostInstall install_{kKey, kSecret};
};

TEST_F(HostSkanAdmonTest, ManagedModeAppliesAnsweredValuesCallsTheFrameworkAndReportsThem) {
  // The start answer sets 5 and the first event's answer sets 9, under a different field name and
  // with the coarse value as a string. Both forms have to be understood.
  service_->script("start", {{"fields", {{"skan_updated_conversion_value", 5}, {"skan_updated_coarse_value", 1},
                                         {"skan_updated_lock_window_value", true}}}});
  service_->script("event", {{"fields", {{"skan_updated_fine_value", 9}, {"skan_updated_coarse_value", "2"}}}});
  // The wait between the events lets the first answer be applied before the second event is made;
  // that is what gives the two rows different values.
  const std::vector<json> lines =
      run("start\nevent first\nwait-delivered 20\nevent second\nwait-delivered 20\nskan-value\n",
          "--device system_version=16.1");
  ASSERT_EQ(install_.status(), 0) << install_.log();

  const std::vector<json> values = callbacksNamed(lines, "conversion_value_updated");
  ASSERT_EQ(values.size(), 2u) << install_.log();
  EXPECT_EQ(values[0]["value"], 5);
  EXPECT_EQ(values[1]["value"], 9);
  const std::vector<json> both = callbacksNamed(lines, "conversion_values_updated");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["coarse"], 1);
  EXPECT_EQ(both[0]["lock_window"], true);
  // The coarse value answered as the string "2" reaches the app as a number.
  EXPECT_EQ(both[1]["coarse"], 2);

  const std::vector<json> calls = callbacksNamed(lines, "skan_call");
  ASSERT_EQ(calls.size(), 3u) << "registration and two updates";
  EXPECT_EQ(calls[0]["call"], "updatePostbackConversionValue");
  // Registration calls the framework with 0 before any answer has been applied.
  EXPECT_EQ(calls[0]["fine_value"], 0);
  EXPECT_EQ(calls[1]["fine_value"], 5);
  EXPECT_EQ(calls[1]["coarse_value"], 1);
  EXPECT_EQ(calls[1]["lock_window"], true);
  EXPECT_EQ(calls[2]["fine_value"], 9);
  EXPECT_EQ(callbacksNamed(lines, "skan_value").at(0)["value"], 9);

  const std::vector<json> events = accepted("event");
  ASSERT_EQ(events.size(), 2u);
  const json& first = events[0]["query"];
  EXPECT_EQ(first.value("skan_skadnetwork_enabled", ""), "true");
  EXPECT_EQ(first.value("skan_conversion_value_mode", ""), "managed");
  // The first event already carries the 5 from the start answer, although the scenario does not
  // wait between "start" and the event.
  EXPECT_EQ(first.value("skan_current_conversion_value", ""), "5");
  EXPECT_EQ(first.value("p0_coarse", ""), "1");
  EXPECT_TRUE(first.contains("p0_window_lock"));
  EXPECT_EQ(first.value("skan_has_framework", ""), "true");
  EXPECT_EQ(events[1]["query"].value("skan_current_conversion_value", ""), "9");
  EXPECT_EQ(events[1]["query"].value("p0_coarse", ""), "2");
  // Registration, the 5 and the 9 make three updates before the second event goes out.
  EXPECT_EQ(events[1]["query"].value("skan_update_counter", ""), "3");
}

// The service answers 5, which manual mode leaves alone; the app then sets 7 and tries 64. Fine
// values of the framework run from 0 to 63.
TEST_F(HostSkanAdmonTest, ManualModeIgnoresTheServiceAndTakesTheAppsValues) {
  service_->script("start", {{"fields", {{"skan_updated_conversion_value", 5}}}});
  const std::vector<json> lines = run(
      "start manual-skan=on\nwait-delivered 20\nskan-value\nskan-update 7\nskan-update 64\nskan-value\n"
      "event after\nwait-delivered 20\n",
      "--device system_version=15.4");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const std::vector<json> values = callbacksNamed(lines, "skan_value");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0]["value"].is_null()) << "the answered value is ignored";
  EXPECT_EQ(values[1]["value"], 7) << "64 is out of range and dropped";
  // One callback, for 7: neither the ignored 5 nor the dropped 64 was announced.
  ASSERT_EQ(callbacksNamed(lines, "conversion_value_updated").size(), 1u);
  const std::vector<json> events = accepted("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["query"].value("skan_conversion_value_mode", ""), "manual");
  EXPECT_EQ(events[0]["query"].value("skan_current_conversion_value", ""), "7");
}

TEST_F(HostSkanAdmonTest, RegisteringLaterSwitchesTheRowsOnAndErrorsTravel) {
  // The first wait sends "before" while registration is still off. The device option makes the
  // simulated framework answer calls with error 10.
  const std::vector<json> lines = run("start skan=off\nevent before\nwait-delivered 20\nskan-register\n"
                                      "skan-update 3\nevent after\nwait-delivered 20\n",
                                      "--device system_version=16.1,skan_error=10");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const std::vector<json> events = accepted("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["query"].value("skan_skadnetwork_enabled", ""), "false");
  EXPECT_FALSE(events[0]["query"].contains("skan_conversion_value_mode"));
  const json& after = events[1]["query"];
  EXPECT_EQ(after.value("skan_skadnetwork_enabled", ""), "true");
  EXPECT_EQ(after.value("skan_conversion_value_mode", ""), "managed");
  EXPECT_EQ(after.value("_skerror", ""), "10") << "the framework's error 10 stays until another replaces it";
  // The one call is the registration; "skan-update 3" would have added a second.
  EXPECT_EQ(callbacksNamed(lines, "skan_call").size(), 1u) << "managed mode: the app's update is not taken";
}

TEST_F(HostSkanAdmonTest, AggregatedAdRevenueSurvivesAKillAndIsSentOnceSummed) {
  configure(true, false);
  // Nothing can be aggregated yet in this launch: it exists to leave the configuration on disk.
  run("start skan=off\nwait-delivered 20\nsleep 5\n");  // fetches and stores the configuration
  ASSERT_EQ(install_.status(), 0) << install_.log();
  ASSERT_EQ(accepted("config").size(), 1u);

  // Five reports in three groups by platform and currency: net/EUR, net/USD and other/EUR. The ad
  // unit on the first report does not split its group. The run ends in a crash, so its exit status
  // is not checked.
  run("start skan=off\nsleep 3\nadrevenue net EUR 0.5 ad_unit_id=u1\nadrevenue net EUR 0.25\nadrevenue net EUR 0.25\n"
      "adrevenue net USD 1\nadrevenue other EUR 2\ncrash\n");
  EXPECT_TRUE(accepted("event", kAdRevenue).empty()) << "aggregated: nothing travels per impression";

  // This launch reports nothing itself, so what arrives now was stored by the one that crashed.
  run("start skan=off\nwait-delivered 30\n");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const json tally = admonTally();
  EXPECT_EQ(tally.value("aggregates", 0), 3) << tally.dump();
  EXPECT_EQ(tally.value("reports", 0), 5);
  // The default of -1 keeps an empty tally from passing as "none unaggregated".
  EXPECT_EQ(tally.value("unaggregated", -1), 0);
  const json& eur = tally["by_platform_currency"]["net/EUR"];
  EXPECT_EQ(eur.value("reports", 0), 3);
  // 0.5 + 0.25 + 0.25, a sum that doubles hold exactly.
  EXPECT_DOUBLE_EQ(eur.value("r", 0.0), 1.0);
  for (const json& r : accepted("event", kAdRevenue)) {
    EXPECT_EQ(r.value("prefix", ""), "alt");
    EXPECT_EQ(r["query"].value("event_index", "").substr(0, 1), "a");
    EXPECT_FALSE(r["query"].contains("_de"));
  }
  // A further launch has nothing left to send.
  run("start skan=off\nwait-delivered 20\n");
  EXPECT_EQ(admonTally().value("reports", 0), 5);
}

// One launch of the app (the host's own app process) that reports `count`
// impressions and is killed with SIGKILL the moment the last report call
// has returned (the app answers "skan-value" only after it ran every line
// before it).
void reportThenKillAtOnce(const std::string& mainBase, const std::string& altBase, const std::string& dataDir,
                          int count) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls between fork and exec.
  std::vector<std::string> envText{std::string("NUVARI_HOST_SECRET=") + kSecret};
  // The secret stands ahead of the copied environment, so a lookup that takes the first match
  // finds it even if the parent has the same name set.
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  // These pointers lead into the strings of envText, so they are taken once that vector is
  // complete and it must not change before the exec. The closing null ends the list.
  std::vector<char*> env;
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  int toApp[2], fromApp[2];
  ASSERT_EQ(pipe(toApp), 0);
  ASSERT_EQ(pipe(fromApp), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toApp[0], 0);
    dup2(fromApp[1], 1);
    // The child drops its copies of the parent's ends. Holding the write end of its own input
    // would keep it from ever seeing end of input.
    close(toApp[1]);
    close(fromApp[0]);
    // "--app-run" starts the app process directly, so the pid from fork is the app and the kill
    // hits it. The binary is named twice, as the path and as argv[0].
    execle(NUVARI_HOST_BINARY, NUVARI_HOST_BINARY, "--app-run", "--api-base", mainBase.c_str(), "--alt-api-base",
           altBase.c_str(), "--key", kKey, "--data-dir", dataDir.c_str(), "--time-scale", "10",
           static_cast<char*>(nullptr), env.data());
    // Reached only when the exec failed. _exit leaves without running the test process's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  close(toApp[0]);
  // Without this close the parent would itself hold the pipe's write end, and the read below would
  // wait forever if the app died early.
  close(fromApp[1]);
  std::string commands = "start skan=off\n";
  for (int i = 0; i < count; ++i) commands += "adrevenue net EUR 0.5 ad_unit_id=u" + std::to_string(i) + "\n";
  commands += "skan-value\n";
  // For 60 reports this is about 2.2 KB, written in one go; a shorter write fails the test.
  ASSERT_EQ(write(toApp[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  std::string seen;
  char buffer[512];
  ssize_t n = 0;
  // The output is collected because the marker can be split over two reads. End of output or a
  // read error ends the loop too.
  while (seen.find("\"skan_value\"") == std::string::npos && (n = read(fromApp[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, static_cast<size_t>(n));
  }
  // SIGKILL cannot be handled, so the app gets no chance to store anything on its way out.
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure the process is gone before the next launch uses the same data directory.
  waitpid(pid, &status, 0);
  // Kept open until now so that the app could not see end of input and finish normally before the
  // kill.
  close(toApp[1]);
  close(fromApp[0]);
  EXPECT_NE(seen.find("\"skan_value\""), std::string::npos) << "the app ran every report";
}

TEST_F(HostSkanAdmonTest, AdRevenueReportedJustBeforeAnImmediateKillIsNeverLostNorCountedTwice) {
  configure(true, false);
  // Stores the configuration in the data directory that the killed launches then use.
  run("start skan=off\nwait-delivered 20\nsleep 5\n");
  const std::string dataDir = install_.dataDir();
  constexpr int kTrials = 4;
  constexpr int kReports = 60;
  for (int t = 0; t < kTrials; ++t) {
    // Nothing is checked between the kills: reports left by one launch may be sent by a later one,
    // so the total counts.
    reportThenKillAtOnce(service_->mainBase(), service_->alternateBase(), dataDir, kReports);
  }
  run("start skan=off\nwait-delivered 30\n");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const json tally = admonTally();
  // 4 launches of 60 reports make 240, worth 120.0 at 0.5 each. A lost report lowers the count,
  // and one counted twice raises it.
  EXPECT_EQ(tally.value("reports", 0), kTrials * kReports) << tally.dump();
  EXPECT_DOUBLE_EQ(tally["by_platform_currency"]["net/EUR"].value("r", 0.0), kTrials * kReports * 0.5);
}

TEST_F(HostSkanAdmonTest, DebugConfigurationSendsCopiesAndMarksTheAggregate) {
  configure(true, true);
  run("start skan=off\nwait-delivered 20\nsleep 5\n");
  // Both reports fall into the net/EUR group, hence one aggregate. No further launch follows, so
  // the aggregate has to go out within this run.
  run("start skan=off\nadrevenue net EUR 1\nadrevenue net EUR 2\nbackground\nwait-delivered 30\n");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const json tally = admonTally();
  EXPECT_EQ(tally.value("aggregates", 0), 1) << tally.dump();
  EXPECT_EQ(tally.value("debug_aggregates", 0), 1);
  EXPECT_EQ(tally.value("unaggregated", 0), 2) << "each report also travels unaggregated";
  for (const json& r : accepted("event", kAdRevenue)) {
    // "admon_count" tells the aggregate from the single copies, which pass here unchecked.
    if (r["decoded"]["e"].contains("admon_count")) {
      EXPECT_EQ(r["query"].value("_de", ""), "true");
    }
  }
}

TEST_F(HostSkanAdmonTest, NothingIsSentUntilTheUserAnswersTheTrackingPrompt) {
  // The answer comes after 5 seconds, far inside the wait of 600, so it is the answer and not the
  // timeout that releases sending.
  run("start skan=off wait-for-tracking=600\nevent waiting\nadrevenue net EUR 1\nsleep 5\ntracking 3\n"
      "wait-delivered 30\n",
      "--device tracking=0");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const std::vector<json> events = accepted("event");
  // The plain event and the ad revenue. No aggregation was configured, so the revenue travels as
  // an event of its own.
  ASSERT_EQ(events.size(), 2u) << install_.log();
  ASSERT_EQ(accepted("config").size(), 1u);
  for (const std::string endpoint : {"start", "event", "config"}) {
    for (const json& r : accepted(endpoint)) {
      // Configuration requests are left out of the status check, but not of the prefix check
      // below.
      if (endpoint != "config") {
        EXPECT_EQ(r["query"].value("att_authorization_status", ""), "3") << endpoint << " went before the answer";
      }
      EXPECT_EQ(r.value("prefix", ""), "main") << endpoint;
    }
  }
}

TEST_F(HostSkanAdmonTest, WithoutAnAnswerSendingStartsWhenTheWaitRunsOut) {
  // The prompt is never answered; the wait of 5 ends well within the 30 allowed for delivery.
  run("start skan=off wait-for-tracking=5\nevent waiting\nwait-delivered 30\n", "--device tracking=0");
  ASSERT_EQ(install_.status(), 0) << install_.log();
  const std::vector<json> events = accepted("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["query"].value("att_authorization_status", ""), "0");
  // Without the user's consent the event goes to the alternate base; after the answer 3 in the
  // test above, requests went to the main one.
  EXPECT_EQ(events[0].value("prefix", ""), "alt");
}

}  // namespace
}  // namespace nuvari::testing
