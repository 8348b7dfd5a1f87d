// Hostile input: the service answers or refuses, records why, and keeps
// serving: broken batches, malformed bodies, huge bodies, raw garbage on the
// socket and a burst of concurrent connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "service_fixture.h"
#include "wire.h"

namespace nuvari::service::testing {
namespace {

Params batchQuery() { return eventQuery("__batchevent__", "5"); }

TEST_F(ServiceTest, BrokenBatchesAreRefusedWithAReason) {
  const std::string validJz = batchEventsText(json::array(), false);
  struct Case {
    const char* name;
    std::string e;
    const char* reasonStart;
  };
  std::string notZlib = json{{"jz64events", "bm90IHpsaWI="}}.dump();  // Base64 of "not zlib"
  std::string truncated = json::parse(batchEventsText(json::array({json{{"s", "S"}, {"n", "x"}, {"e", "%7B%7D"},
                                                                        {"t", 1.0}, {"lag", 0.0}}}),
                                                      false))["jz64events"]
                              .get<std::string>();
  truncated = json{{"jz64events", truncated.substr(0, truncated.size() - 8)}}.dump();
  const std::vector<Case> cases = {
      {"bad base64", json{{"jz64events", "@@not base64@@"}}.dump(), "jz64events is not Base64"},
      {"not zlib", notZlib, "jz64events is not a zlib stream"},
      {"truncated zlib", truncated, "jz64events is not"},
      {"zlib of non-JSON", json{{"jz64events", base64Encode(zlibCompress("{["))}}.dump(), "jz64events does not hold JSON"},
      {"container not JSON", "{\"jz64events\":", "batch e is not a JSON object"},
      {"both forms", json{{"jz64events", "eA=="}, {"events", json::array()}}.dump(), "batch e must hold exactly"},
      {"events not a list", json{{"events", "x"}}.dump(), "batch events are not a list"},
      {"entry lacks lag", json{{"events", {{{"s", "S"}, {"n", "x"}, {"e", "%7B%7D"}, {"t", 1}}}}}.dump(),
       "batch entry 0 lacks"},
      {"entry arguments not JSON", json{{"events", {{{"s", "S"}, {"n", "x"}, {"e", "%7B"}, {"t", 1}, {"lag", 0}}}}}.dump(),
       "batch entry 0 arguments are not JSON"},
      {"bad escape in name", json{{"events", {{{"s", "S"}, {"n", "%G1"}, {"e", "%7B%7D"}, {"t", 1}, {"lag", 0}}}}}.dump(),
       "batch entry 0 has a malformed percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post("event", batchQuery(), {{"e", c.e}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(answerOf(res)["status"], "error");
    std::string reason = lastRequest()["reason"];
    EXPECT_EQ(reason.rfind(c.reasonStart, 0), 0u) << reason;
  }
  EXPECT_TRUE(svc().events().empty());
  // An empty but well-formed batch is fine.
  EXPECT_EQ(answerOf(post("event", batchQuery(), {{"e", validJz}}))["status"], "ok");
}

TEST_F(ServiceTest, MalformedBodiesAndQueriesAreRefused) {
  const std::string path = pathOf(svc().mainBase());
  const std::string goodQuery = signedQuery(common({{"s", "S"}, {"k", "Z"}, {"u", "U"}}), kSecret);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  std::string payloadNotObject = json{{"payload", "[1]"}, {"signature", sha1HexOf(std::string(kSecret) + "[1]")}}.dump();
  std::string unknownBodyKey = signedBody({{"zzz", "1"}}, kSecret);
  const std::vector<Case> cases = {
      {"body not JSON", path + "start?" + goodQuery, "{\"payload\":", 400},
      {"body a list", path + "start?" + goodQuery, "[]", 400},
      {"payload without signature", path + "start?" + goodQuery, R"({"payload":"{}"})", 400},
      {"payload not an object", path + "start?" + goodQuery, payloadNotObject, 400},
      {"unknown body parameter", path + "start?" + goodQuery, unknownBodyKey, 400},
      {"no query", path + "start", "{}", 400},
      {"h not last", path + "start?a=" + kKey + "&h=00&x=1", "{}", 400},
      {"bad escape", path + "start?a=%ZZ&h=00", "{}", 400},
      {"duplicate key", path + "start?a=1&a=2&h=00", "{}", 400},
      {"unknown endpoint", path + "nothing?" + goodQuery, "{}", 404},
      {"unknown prefix", "/other/api/v1/start?" + goodQuery, "{}", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = postRaw(c.target, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(answerOf(res).value("status", ""), "ok");
    EXPECT_EQ(lastRequest()["verdict"], "rejected");
    EXPECT_FALSE(lastRequest()["reason"].get<std::string>().empty());
  }
  auto get = client()->Get((path + "start?" + goodQuery).c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(svc().counters()["accepted"], 0);
}

TEST_F(ServiceTest, HugeBodyIsRefusedAndTheServiceCarriesOn) {
  std::string huge(3u * 1024 * 1024, 'x');  // above the 2 MiB cap
  auto res = post("event", eventQuery("big", "1"), {{"e", "\"" + huge + "\""}});
  // The service either answers 413 or closes the connection while the body is still coming.
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  json recs = svc().requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["reason"], "body too large");
  EXPECT_TRUE(svc().events().empty());
  EXPECT_EQ(answerOf(post("event", eventQuery("small", "2"), {{"e", "{}"}}))["status"], "ok");
}

// Writes raw bytes on a new connection and reads until the peer closes.
std::string rawExchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 3000) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

TEST_F(ServiceTest, GarbageOnTheSocketIsAnsweredOrClosed) {
  const std::vector<std::string> inputs = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello on the plain port
      "GET\r\n\r\n",
      "POST /main/api/v1/start HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "POST /main/api/v1/start HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST /main/api/v1/event HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
      "POST /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      std::string(100000, '\0'),
  };
  for (const auto& input : inputs) {
    std::string answer = rawExchange(svc().port(), input);
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 80);
    }
  }
  EXPECT_EQ(answerOf(post("start", common({{"s", "S"}, {"k", "Z"}, {"u", "U"}})))["status"], "ok");
}

TEST_F(ServiceTest, BurstOfConcurrentConnectionsIsServed) {
  // 1000 connections opened at once, each sending one signed request; every
  // one gets an answer or is refused, and the service keeps serving.
  constexpr int kConnections = 1000;
  const std::string target =
      pathOf(svc().mainBase()) + "event?" + signedQuery(eventQuery("burst", "1"), kSecret);
  const std::string body = signedBody({{"e", "{}"}}, kSecret);
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                              "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConnections; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  size_t answered = 0, ok = 0;
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (got.rfind("HTTP/1.1 ", 0) == 0) ++answered;
    if (got.rfind("HTTP/1.1 200", 0) == 0) ++ok;
  }
  EXPECT_GT(fds.size(), 0u);
  EXPECT_EQ(answered, fds.size());
  EXPECT_EQ(svc().counters()["accepted"].get<size_t>(), ok);
  EventIndexSummary s = svc().eventIndexSummary("install-1");
  EXPECT_EQ(s.distinct, 1u);
  EXPECT_EQ(s.extraArrivals + 1, ok);
  EXPECT_EQ(answerOf(post("start", common({{"s", "S"}, {"k", "Z"}, {"u", "U"}})))["status"], "ok");
}

}  // namespace
}  // namespace nuvari::service::testing
