// The inspector's JSON: rows with verdict and reason, event names of single
// events and batch members, filters and paging, the per-install sessions with
// gaps and duplicates by event index, the export, a reset; and hostile query
// strings, which never crash the service and never come back as markup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuvari_service/client.h"
#include "service_fixture.h"

namespace nuvari::service::testing {
namespace {

class InspectorTest : public ServiceTest {
 protected:
  // GET below /inspector/; the body parsed as JSON (null when it is not JSON).
  json get(const std::string& path, int expectStatus = 200) {
    auto res = client()->Get(("/inspector/" + path).c_str());
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, expectStatus) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    return json::parse(res->body, nullptr, false);
  }

  std::vector<std::string> namesOf(const json& page) {
    std::vector<std::string> out;
    for (const json& row : page["rows"]) {
      for (const json& n : row["names"]) out.push_back(n.get<std::string>());
    }
    return out;
  }

  // An install's requests: a session start, events with indexes 1, 2, 2, 5
  // (a duplicate and a gap), a batch of two, and a refused event.
  void recordAnInstall() {
    ASSERT_EQ(answerOf(post("start", common({{"s", "SESSION-1"}, {"k", "Z"}, {"u", "U"}, {"event_index", "0"}})))
                  ["status"],
              "ok");
    for (const auto& [name, index] : std::vector<std::pair<std::string, std::string>>{
             {"level_done", "1"}, {"purchase", "2"}, {"purchase", "2"}, {"<img src=x onerror=alert(1)>", "5"}}) {
      Params query = eventQuery(name, index);
      query.emplace_back("seq", "10" + index);
      ASSERT_EQ(answerOf(post("event", query, {{"e", "{\"k\":1}"}}))["status"], "ok");
    }
    const json entries = json::array({json{{"s", "SESSION-1"}, {"n", "m_one"}, {"e", "{}"}, {"t", 2.0}, {"lag", 0.1}},
                                      json{{"s", "SESSION-1"}, {"n", "m_two"}, {"e", "{}"}, {"t", 3.0}, {"lag", 0.1}}});
    Params batch = eventQuery("__batchevent__", "6");
    batch.emplace_back("seq", "106");
    ASSERT_EQ(answerOf(post("event", batch, {{"e", batchEventsText(entries, false)}}))["status"], "ok");
    post("event", eventQuery("forged", "7"), {{"e", "{}"}}, false, "wrong-secret");
  }
};

TEST_F(InspectorTest, RowsFiltersPagingAndDetail) {
  recordAnInstall();
  json status = get("api/status");
  EXPECT_EQ(status["total"], 7);
  EXPECT_EQ(status["counters"]["rejected"], 1);

  json all = get("api/requests?limit=100");
  ASSERT_EQ(all["rows"].size(), 7u);
  EXPECT_EQ(namesOf(all), (std::vector<std::string>{"level_done", "purchase", "purchase",
                                                    "<img src=x onerror=alert(1)>", "m_one", "m_two", "forged"}));
  const json& refused = all["rows"][6];
  EXPECT_EQ(refused["verdict"], "rejected");
  EXPECT_EQ(refused["reason"], "bad query signature h");
  EXPECT_EQ(all["rows"][5]["members"], 2);

  struct Case {
    std::string query;
    size_t rows;
  };
  const Case cases[] = {
      {"name=purchase", 2},     {"name=PURCH", 2},          {"name=m_two", 1},      {"verdict=rejected", 1},
      {"verdict=accepted&endpoint=event", 5}, {"endpoint=start", 1}, {"install=INSTALL-1", 7}, {"install=nobody", 0},
      {"prefix=alt", 0},        {"name=%3Cimg", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json page = get("api/requests?" + c.query);
    EXPECT_EQ(page["rows"].size(), c.rows);
    EXPECT_EQ(page["total"], c.rows);
    EXPECT_EQ(get("api/status?" + c.query)["total"], c.rows);
  }

  // Pages: offset and limit over the filtered list, oldest first.
  json second = get("api/requests?endpoint=event&offset=2&limit=2");
  EXPECT_EQ(second["total"], 6);
  EXPECT_EQ(namesOf(second), (std::vector<std::string>{"purchase", "<img src=x onerror=alert(1)>"}));
  EXPECT_TRUE(get("api/requests?offset=99&limit=5")["rows"].empty());

  // One request in full: decoded query and body, batch members, the answer.
  const uint64_t batchId = all["rows"][5]["id"].get<uint64_t>();
  json detail = get("api/request?id=" + std::to_string(batchId));
  EXPECT_EQ(detail["query"]["n"], "__batchevent__");
  EXPECT_EQ(detail["decoded"]["batch"]["entries"][1]["n"], "m_two");
  EXPECT_EQ(detail["answer"]["fields"]["status"], "ok");
  EXPECT_FALSE(detail["query"].contains("h"));
  get("api/request?id=999999", 404);

  // New requests show in the next look.
  ASSERT_EQ(answerOf(post("event", eventQuery("later", "8"), {{"e", "{}"}}))["status"], "ok");
  EXPECT_EQ(get("api/status")["total"], 8);
  EXPECT_EQ(namesOf(get("api/requests?name=later")), std::vector<std::string>{"later"});
}

TEST_F(InspectorTest, SessionsShowGapsAndDuplicatesByEventIndex) {
  recordAnInstall();
  json installs = get("api/installs")["installs"];
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["install_id"], "install-1");
  EXPECT_EQ(installs[0]["duplicates"], 1);
  EXPECT_EQ(installs[0]["gaps"], 1);

  json in = get("api/install?id=install-1");
  EXPECT_EQ(in["indexes"]["gaps"], json::array({json::array({3, 4})}));
  EXPECT_EQ(in["indexes"]["duplicates"], json::array({json{{"index", 2}, {"arrivals", 2}}}));
  ASSERT_EQ(in["sessions"].size(), 1u);
  const json& arrivals = in["sessions"][0]["arrivals"];
  // The start, then events in index order, a batch's members in their order;
  // the refused request is not among them.
  std::vector<std::string> seen;
  for (const json& a : arrivals) seen.push_back(a["event_index"].get<std::string>() + ":" + a["name"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"0:", "1:level_done", "2:purchase", "2:purchase",
                                            "5:<img src=x onerror=alert(1)>", "6:m_one", "6:m_two"}));
  EXPECT_EQ(arrivals[0]["kind"], "start");
  EXPECT_EQ(arrivals[1]["seq"], "101");
  EXPECT_FALSE(arrivals[5].contains("seq"));  // a batch member: the batch's seq is not its own
  EXPECT_EQ(arrivals[2]["duplicate"], 2);
  EXPECT_EQ(arrivals[4]["gap_before"], json::array({json::array({3, 4})}));
  EXPECT_FALSE(arrivals[6].contains("gap_before"));
  get("api/install?id=nobody", 404);

  // A page of one session: the gap before its first entry is still known.
  json paged = get("api/install?id=install-1&session=SESSION-1&offset=4&limit=2");
  const json& page = paged["sessions"][0];
  EXPECT_EQ(page["arrival_count"], 7);
  ASSERT_EQ(page["arrivals"].size(), 2u);
  EXPECT_EQ(page["arrivals"][0]["name"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(page["arrivals"][0]["gap_before"], json::array({json::array({3, 4})}));
  EXPECT_EQ(page["arrivals"][1]["name"], "m_one");

  // Index 3 arrives with a request outside any session: only 4 is missing.
  ASSERT_EQ(answerOf(post("set_device_for_custom_id", common({{"custom_user_id", "u1"}, {"event_index", "3"}})))
                ["status"],
            "ok");
  in = get("api/install?id=install-1");
  EXPECT_EQ(in["indexes"]["gaps"], json::array({json::array({4, 4})}));
  ASSERT_EQ(in["sessions"].size(), 2u);
  EXPECT_EQ(in["sessions"][1]["session"], "");
  EXPECT_EQ(in["sessions"][1]["arrivals"][0]["kind"], "set_device_for_custom_id");
  EXPECT_EQ(in["sessions"][0]["arrivals"][4]["gap_before"], json::array({json::array({4, 4})}));
}

TEST_F(InspectorTest, ExportAndReset) {
  recordAnInstall();
  auto res = client()->Get("/inspector/api/export");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  json dump = json::parse(res->body, nullptr, false);
  ASSERT_FALSE(dump.is_discarded());
  ASSERT_EQ(dump["requests"].size(), 7u);
  EXPECT_EQ(dump["requests"][6]["reason"], "bad query signature h");
  EXPECT_EQ(dump["counters"]["total"], 7);
  EXPECT_TRUE(dump["event_indexes"]["installs"].contains("install-1"));
  json rejected = get("api/export?verdict=rejected");
  ASSERT_EQ(rejected["requests"].size(), 1u);

  const json before = get("api/status");
  svc().reset();
  json after = get("api/status");
  EXPECT_NE(after["generation"], before["generation"]);
  EXPECT_EQ(after["total"], 0);
  EXPECT_TRUE(get("api/installs")["installs"].empty());
  EXPECT_TRUE(get("api/export")["requests"].empty());
}

TEST_F(InspectorTest, PageIsStaticWithAStrictPolicy) {
  recordAnInstall();
  for (const std::string path : {"", "index.html", "inspector.js", "inspector.css"}) {
    SCOPED_TRACE(path);
    auto res = client()->Get(("/inspector/" + path).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    // Recorded values only ever travel as JSON, never inside the page.
    EXPECT_EQ(res->body.find("onerror=alert"), std::string::npos);
  }
  auto redirect = client()->Get("/inspector");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);

  // A request that names another host (a page rebinding its name to
  // 127.0.0.1) is refused.
  auto foreign = client()->Get("/inspector/api/requests", httplib::Headers{{"Host", "attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(InspectorTest, HostileQueryStringsNeverCrashTheService) {
  recordAnInstall();
  const std::string script = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
  const std::vector<std::string> targets = {
      "api/requests?name=" + script,
      "api/requests?install=" + script + "&endpoint=" + script + "&verdict=" + script + "&prefix=" + script,
      "api/requests?name=" + std::string(7000, 'x'),
      "api/requests?offset=-1&limit=-5",
      "api/requests?offset=18446744073709551615&limit=18446744073709551615",
      "api/requests?offset=99999999999999999999999&limit=abc",
      "api/requests?name=%zz%&install=%",
      "api/requests?name=%00%ff%fe&&&==&=",
      "api/requests?name=a&name=b&name=c",
      "api/request?id=../../etc/passwd",
      "api/request?id=18446744073709551615",
      "api/request",
      "api/install?id=" + script,
      "api/install",
      "api/status?endpoint=%E2%80%AE%F0%9F%92%A3",
      "api/export?name=" + script + "&limit=%",
      "api/nothing?x=1",
      "no-such-file.js",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 120));
    auto res = client()->Get(("/inspector/" + target).c_str());
    ASSERT_TRUE(res) << "no answer";
    EXPECT_LT(res->status, 500);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded());
  }
  // A query longer than the server reads is refused before the inspector.
  auto huge = client()->Get(("/inspector/api/requests?name=" + std::string(100000, 'y')).c_str());
  if (huge) {
    EXPECT_GE(huge->status, 400);
  }
  EXPECT_EQ(get("api/status")["total"], 7 + 1 /* the refused long target is recorded */);
  EXPECT_EQ(answerOf(post("event", eventQuery("still_served", "9"), {{"e", "{}"}}))["status"], "ok");
}

}  // namespace
}  // namespace nuvari::service::testing
