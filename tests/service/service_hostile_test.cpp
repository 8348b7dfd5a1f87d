// Hostile input: the service answers or refuses, records why, and keeps
// serving: broken batches, malformed bodies, huge bodies, raw garbage on the
// socket and a burst of concurrent connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "wire.h"

namespace nuvari::service::testing {
namespace {

// Query of a batch request: the reserved event name stands in n, and the events themselves travel
// in the body's e parameter. The event index is a fixed 5, so requests built from it differ only
// in their body.
Params batchQuery() { return eventQuery("__batchevent__", "5"); }

// Each case is sent as a correctly signed batch request, so the only thing left to refuse is the
// content of e. The cases go from the outside in: the encoding, the compression, the JSON inside,
// the container's shape, then the single entries.
TEST_F(ServiceTest, BrokenBatchesAreRefusedWithAReason) {
  const std::string validJz = batchEventsText(json::array(), false);
  struct Case {
    const char* name;
    std::string e;
    // Compared as a prefix, so the service may add details after it.
    const char* reasonStart;
  };
  std::string notZlib = json{{"jz64events", "bm90IHpsaWI="}}.dump();  // Base64 of "not zlib"
  // Builds a well-formed one-event batch and takes out its Base64 text, to be damaged below.
  std::string truncated = json::parse(batchEventsText(json::array({json{{"s", "S"}, {"n", "x"}, {"e", "%7B%7D"},
                                                                        {"t", 1.0}, {"lag", 0.0}}}),
                                                      false))["jz64events"]
                              .get<std::string>();
  // Padded Base64 holds three bytes in four characters, so cutting eight drops two whole groups,
  // four to six bytes. What is left still has a valid Base64 length, but the zlib stream has lost
  // at least as many bytes as its four-byte checksum. The expected reason stops at "is not", which
  // fits a Base64 refusal as well as a zlib one.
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
    // post() returns only once the answer is in or has failed, and no other client is running, so
    // the last record belongs to this case.
    std::string reason = lastRequest()["reason"];
    EXPECT_EQ(reason.rfind(c.reasonStart, 0), 0u) << reason;
  }
  // A batch is refused as a whole: none of the cases, including those where a single entry is
  // broken, may leave an event behind.
  EXPECT_TRUE(svc().events().empty());
  // An empty but well-formed batch is fine.
  EXPECT_EQ(answerOf(post("event", batchQuery(), {{"e", validJz}}))["status"], "ok");
}

TEST_F(ServiceTest, MalformedBodiesAndQueriesAreRefused) {
  const std::string path = pathOf(svc().mainBase());
  // Correctly signed, so a case that uses it with a broken body, endpoint or prefix fails for that
  // part and not for its query.
  const std::string goodQuery = signedQuery(common({{"s", "S"}, {"k", "Z"}, {"u", "U"}}), kSecret);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  // The signature is the SHA-1 of the secret followed by the payload text, here "secret-1[1]". It
  // matches, which leaves the payload being a list instead of an object as the ground for refusal.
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
    // value() falls back to "" when the answer has no status, but it throws on anything but an
    // object. An answer that answerOf() can't decode therefore fails the test too.
    EXPECT_NE(answerOf(res).value("status", ""), "ok");
    EXPECT_EQ(lastRequest()["verdict"], "rejected");
    EXPECT_FALSE(lastRequest()["reason"].get<std::string>().empty());
  }
  // The target is a valid one, so only the method is wrong: 405, not 404.
  auto get = client()->Get((path + "start?" + goodQuery).c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // Covers the whole test, since the fixture starts a new service process for each one.
  EXPECT_EQ(svc().counters()["accepted"], 0);
}

TEST_F(ServiceTest, HugeBodyIsRefusedAndTheServiceCarriesOn) {
  // 3 * 1024 * 1024 is 3145728 bytes against a cap of 2097152, so the body is too large even
  // before the JSON around it is counted.
  std::string huge(3u * 1024 * 1024, 'x');  // above the 2 MiB cap
  auto res = post("event", eventQuery("big", "1"), {{"e", "\"" + huge + "\""}});
  // The service either answers 413 or closes the connection while the body is still coming.
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  json recs = svc().requests();
  // Stops here when nothing was recorded, because back() on an empty array is undefined.
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["reason"], "body too large");
  EXPECT_TRUE(svc().events().empty());
  // client() makes a new connection for each request, so this one doesn't depend on what became of
  // the refused one.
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
    // Closes only the sending side. The service sees the end of the input and need not wait for
    // the rest of an incomplete request, while its answer can still be read.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The three seconds apply to each wait, not to the whole exchange. A peer that stays silent
    // that long ends the loop just as a close does, and what has arrived so far is returned.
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
  // The inputs with zero bytes are built with an explicit length. Without the 11, the first would
  // end at its first zero byte and be only four bytes long.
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
    // Closing without a word is accepted; if anything is sent back, it must be a 4xx answer.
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
  // "Connection: close" asks the service to close after its answer, which lets the read loop below
  // end on end-of-file instead of waiting out its ten-second poll.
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
    // A refused connection is allowed and left out; the later counts are measured against the
    // connections that were made.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // Nothing is read until every connection has its request, so the requests are pending together
  // instead of being served one after the other.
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
    // An answer with any status counts as answered, but only a 200 counts as ok. The service may
    // thus turn requests away under load, as long as it says so.
    if (got.rfind("HTTP/1.1 ", 0) == 0) ++answered;
    if (got.rfind("HTTP/1.1 200", 0) == 0) ++ok;
  }
  EXPECT_GT(fds.size(), 0u);
  EXPECT_EQ(answered, fds.size());
  // The service's own count must agree with what the clients saw: no accepted request without its
  // 200, and no 200 without being counted.
  EXPECT_EQ(svc().counters()["accepted"].get<size_t>(), ok);
  EventIndexSummary s = svc().eventIndexSummary("install-1");
  EXPECT_EQ(s.distinct, 1u);
  // All connections send the same event index, so one arrival is the first and the others are
  // extra. With 1000 answers of 200 there is 1 distinct index and 999 extra arrivals.
  EXPECT_EQ(s.extraArrivals + 1, ok);
  EXPECT_EQ(answerOf(post("start", common({{"s", "S"}, {"k", "Z"}, {"u", "U"}})))["status"], "ok");
}

// The statuses of the answers in what a connection received, in order.
std::vector<int> statusesOf(const std::string& bytes) {
  std::vector<int> out;
  size_t pos = 0;
  // Once pos reaches the end of the bytes, the comparison fails and the loop stops; so does
  // anything that doesn't start like an answer.
  while (bytes.compare(pos, 9, "HTTP/1.1 ") == 0) {
    out.push_back(std::atoi(bytes.c_str() + pos + 9));
    const size_t headEnd = bytes.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    // The length is looked up in this head alone. A 100 answer has none, and a search through all
    // the bytes would take the length of the 200 that follows it.
    const std::string head = bytes.substr(pos, headEnd - pos);
    const size_t cl = head.find("Content-Length: ");
    // Steps over the blank line's 4 bytes and the body; 16 is the length of "Content-Length: ". A
    // head of 100 bytes that announces 20 moves pos on by 124.
    pos = headEnd + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10));
  }
  return out;
}

TEST_F(ServiceTest, RequestsAreFramedAsSent) {
  const std::string target = pathOf(svc().mainBase()) + "event?" + signedQuery(eventQuery("framed", "1"), kSecret);
  const std::string body = signedBody({{"e", "{}"}}, kSecret);
  // Left without the closing blank line, so that each case can add its own headers.
  const std::string line = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string sized = line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string half = body.substr(0, body.size() / 2), rest = body.substr(body.size() / 2);
  // Chunk sizes are written in hexadecimal: 26 bytes become "1a".
  auto hex = [](size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  // Sends the body as two chunks, the second with an extension after its size that must not end up
  // in the body. The chunk of size 0 ends the request.
  const std::string chunked = line + "Transfer-Encoding: chunked\r\n\r\n" + hex(half.size()) + "\r\n" + half +
                              "\r\n" + hex(rest.size()) + ";ext=1\r\n" + rest + "\r\n0\r\n\r\n";
  auto longTarget = [](size_t n) { return "GET /nowhere?x=" + std::string(n, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    int accepted;  // accepted requests it adds
  };
  // The size cases send no body: 3000000 and hexadecimal 300000 (3145728) both exceed the 2 MiB
  // cap, so the announcement alone must bring the 413. In the last case a valid request follows a
  // malformed one, and the single 400 with nothing accepted shows that it is not served.
  const std::vector<Case> cases = {
      {"two requests in one write", sized + sized, {200, 200}, 2},
      {"chunked body", chunked, {200}, 1},
      {"expect 100-continue", line + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body, {100, 200}, 1},
      {"length not a number", line + "Content-Length: 12abc\r\n\r\n" + body, {400}, 0},
      {"two different lengths", line + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", {400}, 0},
      {"a coding other than chunked", line + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", {400}, 0},
      {"broken chunk size", line + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n", {400}, 0},
      {"declared body too large", line + "Content-Length: 3000000\r\n\r\n", {413}, 0},
      {"chunks above the body cap", line + "Transfer-Encoding: chunked\r\n\r\n300000\r\n", {413}, 0},
      {"chunk not ended by CRLF", line + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}X\r\n0\r\n\r\n", {400}, 0},
      {"header line too long", line + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", {400}, 0},
      {"too many header lines", line + [] {
         std::string h;
         // Some 2.9 KB in all, so it is the number of lines that is too high, not their size.
         for (int i = 0; i < 300; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
         return h;
       }() + "\r\n", {400}, 0},
      {"head too large", line + [] {
         std::string h;
         // Fewer lines than in the case before and each far shorter than the 9000-byte one, but
         // together about 200 KB, which tests the limit on the head as a whole.
         for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
         return h;
       }() + "\r\n", {400}, 0},
      {"bare LF line ends", "GET /control/health HTTP/1.1\nHost: 127.0.0.1\n\n", {400}, 0},
      {"long request target", longTarget(60000), {404}, 0},
      {"request target too long", longTarget(70000), {414}, 0},
      {"a refusal ends the connection", line + "Content-Length: x\r\n\r\n" + sized, {400}, 0},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = rawExchange(svc().port(), c.bytes);
    EXPECT_EQ(statusesOf(answer), c.statuses) << answer.substr(0, 200);
    accepted += c.accepted;
    // The counter runs on through all cases, so it is compared with a running sum: 2, 3 and 4
    // after the first three, then 4 to the end.
    EXPECT_EQ(svc().counters()["accepted"], accepted);
  }
  json recs = svc().requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["reason"], "malformed HTTP request (400)");
  // A HEAD request is answered with the head alone.
  const std::string head = rawExchange(svc().port(), "HEAD /control/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  // The answer must end right after its blank line, even though its head announces a length.
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
}

// Not a ServiceTest, because it needs its own thread count and timeout; it therefore has to start
// and stop the service itself.
TEST(ServiceSlowClientTest, RequestsTrickledInAreCutAtTheRequestTimeout) {
  // Two workers, both held by clients that keep sending a byte now and then
  // and never finish their request: each is answered 408 at the request
  // timeout, and the service then serves others again.
  ServiceSettings settings;
  settings.binary = NUVARI_SERVICE_BINARY;
  settings.accounts = {{kKey, kSecret, false}};
  settings.extraArgs = {"--threads", "2", "--request-timeout", "300"};
  ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();
  const std::string line = "POST /main/api/v1/event?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    char filler;
  };
  // The fillers keep each request plausible but unfinished: '0' is a valid digit of a chunk size,
  // and hexadecimal 186a0 is 100000 bytes, which at one byte every 20 ms would take over half an
  // hour. trickle() gives up after 30 seconds, so only a cut by the service sets closed.
  const std::vector<Case> cases = {
      {"head never ends", line + "X-Pad: ", 'a'},
      {"body never ends", line + "Content-Length: 100000\r\n\r\n", 'a'},
      {"chunk never ends", line + "Transfer-Encoding: chunked\r\n\r\n186a0\r\n", 'a'},
      {"chunk size line never ends", line + "Transfer-Encoding: chunked\r\n\r\n", '0'},
      {"request line never ends", "GET /control/", 'a'},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers[2];
    bool closed[2] = {};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the threads run. Each thread
      // writes only its own elements, and they are read after the joins.
      clients.emplace_back([&, i] { answers[i] = trickle(svc.port(), c.head, c.filler, &closed[i]); });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(closed[i]);
      EXPECT_EQ(answers[i].rfind("HTTP/1.1 408", 0), 0u) << answers[i].substr(0, 80);
      ++refused;
    }
    // A new client that can be answered only if the two trickling ones no longer hold both
    // workers.
    httplib::Client client(svc.origin());
    auto health = client.Get("/control/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  size_t recorded = 0;
  // The comparison adds 1 for each matching record; five cases with two clients make 10.
  for (const auto& r : svc.requests()) recorded += r["reason"] == "request not complete in time";
  EXPECT_EQ(recorded, refused);
  EXPECT_TRUE(svc.stop());
}

TEST_F(ServiceTest, ControlApiAnswersRequestsToLoopbackHostsOnly) {
  // A page whose name was pointed at 127.0.0.1 must not read or change the
  // records: the request must name a loopback host.
  const std::vector<std::pair<std::string, int>> hosts = {
      {"127.0.0.1:" + std::to_string(svc().port()), 200},
      {"localhost", 200},
      {"[::1]:8080", 200},
      {"127.9.9.9", 200},
      {"attacker.example", 403},
      {"127.0.0.1.attacker.example", 403},
      {"", 403},
  };
  for (const auto& [host, status] : hosts) {
    SCOPED_TRACE(host);
    for (const char* path : {"/control/requests", "/control/counters"}) {
      auto res = client()->Get(path, httplib::Headers{{"Host", host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status);
    }
    // Changing the records is held to the same rule as reading them.
    auto reset = client()->Post("/control/reset", httplib::Headers{{"Host", host}}, "", "application/json");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, status);
  }
}

}  // namespace
}  // namespace nuvari::service::testing
