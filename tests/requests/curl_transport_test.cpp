// The libcurl transport against a local server: gzip answers, kept-alive
// connections, redirects, URL policy, TLS verification, timeouts and the
// asynchronous pool.
#include "platform/linux/curl_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "test_server.h"

namespace nuvari {
namespace {

using platform::HttpRequest;
using platform::HttpResult;

// Waits (a few seconds at most) until `done` holds.
template <class Pred>
bool waitUntil(std::mutex& m, std::condition_variable& cv, Pred done) {
  // The caller must not hold m. The predicate is tested under the lock before the first wait, so a
  // notification sent earlier is not lost, and on timeout the result is the predicate's last
  // value.
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, std::chrono::seconds(10), done);
}

// A flag the server's handlers block on until the test releases them.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The gate stays open for later waiters until reset() closes it again.
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  // Needed before a gate is used again; otherwise the next wait() would return at once.
  void reset() {
    std::lock_guard<std::mutex> lock(m);
    open = false;
  }
  // Returns after 5 s even if nobody released the gate, and does not say which happened. Callers
  // that need to know read `open` under `m` afterwards.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return open; });
  }
};

// Gives each test a local server and a transport with default settings. The route handlers run on
// the server's threads, so what they share with the test body goes through mutex_, an atomic or a
// Gate.
class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The client's port identifies its connection, so the size of the set is the number of
        // connections used.
        ports_.insert(req.remote_port);
        lastContentType_ = req.get_header_value("Content-Type");
        lastAcceptEncoding_ = req.get_header_value("Accept-Encoding");
      }
      // The handler compresses the body itself and labels it, whatever the request said it
      // accepts.
      res.set_header("Content-Encoding", "gzip");
      res.set_header("X-Seen", "yes");
      res.set_content(testing::gzip("echo:" + req.body), "application/octet-stream");
    });
    server_.routes().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // A relative target with a query, which the transport has to resolve against the request's
      // URL.
      res.set_header("Location", "/final?x=1");
    });
    server_.routes().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/final");
    });
    server_.routes().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // Plain HTTP to a host outside loopback, which the transport's URL policy refuses.
      res.set_header("Location", "http://198.51.100.7/elsewhere");
    });
    server_.routes().Get("/final", [this](const httplib::Request& req, httplib::Response& res) {
      finalHits_++;
      res.set_content("final " + req.method, "text/plain");
    });
    // Notes the request's arrival, then answers once the client's work ran.
    server_.routes().Post("/after-work", [this](const httplib::Request&, httplib::Response& res) {
      arrived_.release();
      gate_.wait();
      // wait() also returns on timeout, so the flag decides which body is sent: "after the work"
      // proves that the gate was opened.
      std::lock_guard<std::mutex> lock(gate_.m);
      res.set_content(gate_.open ? "after the work" : "no work ran", "text/plain");
    });
    server_.routes().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the answer for up to 5 s, longer than the 1 s limit used in the timeout test.
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    // A fatal failure in SetUp skips the test body, so no test runs without a server.
    ASSERT_TRUE(server_.start());
  }

  // The order matters: opening the gates lets blocked handlers return, then the transport closes
  // its connections, and only then does the server stop. Handlers use the fixture's members, so
  // the server has to stop before those are destroyed.
  void TearDown() override {
    gate_.release();
    arrived_.release();
    transport_.reset();  // closes its kept-alive connections, so the server stops at once
    server_.stop();
  }

  // Leaves the method at its default, which has to be POST for the Post routes to match.
  static HttpRequest post(const std::string& url, std::string body) {
    HttpRequest r;
    r.url = url;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
    return r;
  }
  static HttpRequest get(const std::string& url, bool follow) {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.followRedirects = follow;
    return r;
  }

  testing::TestServer server_;
  // Holds back the answers of /after-work and /hang.
  Gate gate_;
  // Opened by /after-work as soon as the request has reached the server.
  Gate arrived_;
  std::mutex mutex_;
  std::set<int> ports_;
  std::string lastContentType_, lastAcceptEncoding_;
  std::atomic<int> finalHits_{0};
  // Created anew for each test, so no test starts with a connection kept from another.
  std::unique_ptr<platform::HttpTransport> transport_ = platform::makeCurlTransport({});
};

TEST_F(CurlTransportTest, GzipAnswerIsDecodedAndHeadersTravel) {
  HttpResult r = transport_->send(post(server_.url("/echo"), R"({"a":1})"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response->status, 200);
  // The body is already unpacked when the caller sees it.
  EXPECT_EQ(r.response->body, R"(echo:{"a":1})");
  // The server sent "X-Seen"; looking it up in lower case shows that header names match regardless
  // of case.
  EXPECT_EQ(r.response->header("x-seen"), "yes");
  EXPECT_EQ(lastContentType_, "application/json");
  EXPECT_EQ(lastAcceptEncoding_, "gzip");
}

TEST_F(CurlTransportTest, SequentialSendsReuseOneConnection) {
  for (int i = 0; i < 6; ++i) {
    HttpResult r = transport_->send(post(server_.url("/echo"), std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response->body, "echo:" + std::to_string(i));
  }
  // The handlers fill ports_ on the server's threads under this lock.
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(ports_.size(), 1u) << "each request opened a new connection";
}

TEST_F(CurlTransportTest, WorkRunsOnceWhileTheRequestTravels) {
  // On a kept-alive connection the work runs once the server has the
  // request and before its answer: the server holds the answer until the
  // work ran, and the work waits for the request to arrive (a work run
  // before the request went out would wait its 5 s out and see none).
  ASSERT_TRUE(transport_->send(post(server_.url("/echo"), "open")).ok());
  // Repeated to show that the timing also holds when the connection has already carried such an
  // exchange. Both gates are closed first, since they stay open from the round before.
  for (int i = 0; i < 3; ++i) {
    gate_.reset();
    arrived_.reset();
    // A plain int is enough because the work runs on the calling thread, as checked below.
    int runs = 0;
    bool requestArrived = false;
    std::thread::id ranOn;
    HttpResult r = transport_->sendWhileWaiting(post(server_.url("/after-work"), "{}"), [&] {
      ++runs;
      ranOn = std::this_thread::get_id();
      arrived_.wait();
      // wait() may have timed out, so the flag is read again. Releasing gate_ while holding
      // arrived_.m cannot deadlock: the handler has let go of arrived_.m before it locks gate_.m.
      std::lock_guard<std::mutex> lock(arrived_.m);
      requestArrived = arrived_.open;
      gate_.release();
    });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response->body, "after the work");
    EXPECT_TRUE(requestArrived);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
  // A redirect's later hops and a refused URL run it once too; its
  // exception does not undo the exchange.
  int runs = 0;
  // Two requests are sent here, /redirect and /final, but the work may run for only one of them.
  HttpResult redirected = transport_->sendWhileWaiting(get(server_.url("/redirect"), true), [&] { ++runs; });
  ASSERT_TRUE(redirected.ok()) << redirected.error;
  EXPECT_EQ(redirected.response->body, "final GET");
  // No exchange takes place, yet the work still runs, which brings the count to 2.
  HttpResult refused = transport_->sendWhileWaiting(get("http://198.51.100.7/x", false), [&] { ++runs; });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(runs, 2);
  // Throws an int, so catching only std::exception would not be enough to contain it.
  HttpResult thrown = transport_->sendWhileWaiting(post(server_.url("/echo"), "t"), [] { throw 1; });
  ASSERT_TRUE(thrown.ok()) << thrown.error;
  EXPECT_EQ(thrown.response->body, "echo:t");
}

TEST_F(CurlTransportTest, RedirectNotFollowedReportsLocation) {
  HttpResult r = transport_->send(get(server_.url("/redirect"), false));
  ASSERT_TRUE(r.ok()) << r.error;
  // ok() means that the exchange completed, not that the status is a 2xx.
  EXPECT_EQ(r.response->status, 302);
  EXPECT_EQ(r.response->header("Location"), "/final?x=1");
  // Shows that the target was not requested at all, not merely left unreported.
  EXPECT_EQ(finalHits_.load(), 0);
}

TEST_F(CurlTransportTest, RedirectFollowedWhenAskedAndPostBecomesGetOn303) {
  HttpResult r = transport_->send(get(server_.url("/redirect"), true));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "final GET");

  // post() does not set followRedirects, so this relies on following being the default.
  HttpResult seeOther = transport_->send(post(server_.url("/see-other"), "{}"));
  ASSERT_TRUE(seeOther.ok()) << seeOther.error;
  // /final is registered for GET only and echoes the method, so this body proves that the POST was
  // turned into a GET.
  EXPECT_EQ(seeOther.response->body, "final GET");
  EXPECT_EQ(finalHits_.load(), 2);
}

TEST_F(CurlTransportTest, RedirectToPlainHttpElsewhereIsRefused) {
  // The first hop is allowed, so the refusal has to come from checking the redirect's target as
  // well.
  HttpResult r = transport_->send(get(server_.url("/away"), true));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("loopback"), std::string::npos) << r.error;
}

TEST(CurlUrlPolicy, OnlyHttpsOrLoopbackHttp) {
  // The whole 127.x.x.x block counts as loopback, and scheme and host are compared regardless of
  // case. Names that merely begin with a loopback address or with "localhost" are refused, which a
  // prefix comparison would get wrong.
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example.com/api/v1/start", true},
      {"HTTPS://api.example.com/", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:1/x", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/x", true},
      {"http://api.example.com/x", false},
      {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://[::2]/", false},
      {"http://localhost.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    // curlUrlRefusal returns the reason for a refusal, and empty text for an allowed URL.
    EXPECT_EQ(platform::curlUrlRefusal(url).empty(), allowed) << url << ": " << platform::curlUrlRefusal(url);
  }
}

TEST_F(CurlTransportTest, RefusedUrlsGiveErrorsWithoutResponse) {
  // The gopher URL points at loopback, so it is the scheme that has to be refused there.
  for (const char* url : {"http://198.51.100.7/api/v1/event", "file:///etc/hostname", "gopher://127.0.0.1/"}) {
    HttpResult r = transport_->send(post(url, "{}"));
    EXPECT_FALSE(r.ok()) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

TEST_F(CurlTransportTest, AsyncHandlerRunsOnceOnANamedTransportThread) {
  constexpr int kJobs = 8;
  std::mutex m;
  std::condition_variable cv;
  int calls = 0, ok = 0;
  std::set<std::string> names;
  const auto caller = std::this_thread::get_id();
  // Starts true and is combined with each handler's result, so one handler on the calling thread
  // turns it false for good.
  bool otherThread = true;
  for (int i = 0; i < kJobs; ++i) {
    transport_->sendAsync(post(server_.url("/echo"), "x"), [&](HttpResult r) {
      // Linux limits thread names to 16 bytes with the terminator, so the buffer is large enough.
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(m);
      ++calls;
      ok += r.ok() && r.response->body == "echo:x";
      names.insert(name);
      otherThread = otherThread && std::this_thread::get_id() != caller;
      cv.notify_all();
    });
  }
  // The handlers refer to locals of this test, so the test waits for all of them before it goes
  // on.
  ASSERT_TRUE(waitUntil(m, cv, [&] { return calls == kJobs; }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ok, kJobs);
  EXPECT_TRUE(otherThread);
  // One entry in the set means that the handlers saw the same thread name, not that one thread ran
  // them all.
  EXPECT_EQ(names, std::set<std::string>{"nuvari-http"});
}

TEST_F(CurlTransportTest, DestroyingTransportCallsEveryQueuedHandlerOnce) {
  std::atomic<int> calls{0}, failures{0};
  for (int i = 0; i < 5; ++i) {
    // The route holds its answer for up to 5 s, so no exchange can succeed before the reset below.
    transport_->sendAsync(get(server_.url("/hang"), false), [&](HttpResult r) {
      calls++;
      failures += !r.ok();
    });
  }
  transport_.reset();  // aborts the exchanges in flight and fails the queued ones
  // Checked without waiting: by the time the destructor returns, each handler must have run. The
  // handlers refer to these counters, so a later call would reach into a finished test.
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(failures.load(), 5);
}

TEST_F(CurlTransportTest, HangingServiceTimesOut) {
  platform::CurlSettings settings;
  // Well below the 5 s for which /hang holds its answer, so the transport gives up first.
  settings.totalTimeoutSeconds = 1;
  auto quick = platform::makeCurlTransport(settings);
  HttpResult r = quick->send(get(server_.url("/hang"), false));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

TEST_F(CurlTransportTest, EndlessAnswerIsCutOffWhileItStreams) {
  // A chunked answer that never ends: the exchange must fail at the answer
  // cap, long before the transport's time limit, having read about 1 MiB.
  // (Shared with the server's thread, which may outlive the test's body.)
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  server_.routes().Get("/endless", [sent](const httplib::Request&, httplib::Response& res) {
    // The provider is called again and again for the next piece; returning false once a write
    // fails ends the answer after the client has gone.
    res.set_chunked_content_provider("application/octet-stream", [sent](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      *sent += chunk.size();
      return true;
    });
  });
  // Answers with exactly n bytes, to test both sides of the cap.
  server_.routes().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'y'), "application/octet-stream");
  });

  HttpResult endless = transport_->send(get(server_.url("/endless"), false));
  EXPECT_FALSE(endless.ok());
  EXPECT_EQ(endless.error, "answer larger than the transport accepts");
  // What the server got out is the cap plus what the sockets buffer.
  EXPECT_LT(sent->load(), size_t{32} << 20);

  constexpr size_t kCap = size_t{1} << 20;
  // 1048576 - 512 = 1048064 bytes must pass and 1048577 must fail; the sizes between them are not
  // tested, so the exact edge is left open.
  HttpResult atCap = transport_->send(get(server_.url("/sized?n=" + std::to_string(kCap - 512)), false));
  ASSERT_TRUE(atCap.ok()) << atCap.error;
  EXPECT_EQ(atCap.response->body.size(), kCap - 512);
  EXPECT_FALSE(transport_->send(get(server_.url("/sized?n=" + std::to_string(kCap + 1)), false)).ok());
}

// Sets environment variables for one test and restores them after.
class ScopedEnvironment {
 public:
  // The old value has to be saved before setenv replaces it.
  void set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      // An absent value means that the variable was not set before, which differs from being set
      // to empty text, so it is removed again.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (const auto& [saved, value] : saved_) {
      // Only the first change of a name is remembered. After setting A and then B, the saved value
      // is still the one from before A.
      if (saved == name) return;
    }
    // The text is copied at once, because a later setenv or unsetenv may invalidate the pointer
    // from getenv.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy that records the first line of every connection and refuses it.
class RefusingProxy {
 public:
  // The port is left at 0 so that the system picks a free one, and getsockname reads it back. If
  // any step fails, port_ stays 0, no thread starts and running() is false, so callers check that
  // first.
  RefusingProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set.
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes the thread blocked in accept, which closing alone may not do. The descriptor is
  // closed only after the join, so its number cannot be reused while serve() still works with it.
  ~RefusingProxy() {
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return port_ > 0; }
  // Returns a copy made under the lock, since serve() may add lines at any time.
  std::vector<std::string> firstLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Handles one connection after another and ends when accept fails, which the destructor brings
  // about.
  void serve() {
    while (!stopping_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // Read byte by byte up to the newline or 4096 characters. The line's carriage return stays
      // at the end, so comparisons should look at the beginning.
      std::string head;
      char c = 0;
      while (head.size() < 4096 && recv(client, &c, 1, 0) == 1 && c != '\n') head.push_back(c);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the refusal is sent, so a client that has seen the refusal will find its
        // line in firstLines().
        lines_.push_back(head);
      }
      // One byte less than sizeof is sent, to leave out the terminating NUL. MSG_NOSIGNAL keeps a
      // client that has already hung up from ending the process with SIGPIPE.
      static const char kRefusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!send(client, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL);
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by serve().
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CurlTransportTest, PlainHttpToLoopbackNeverUsesAProxyAndHttpsTunnelsThroughIt) {
  // Declared before the transport below, so it outlives it.
  RefusingProxy proxy;
  ASSERT_TRUE(proxy.running());
  ScopedEnvironment env;
  // Both spellings are set, so the proxy is offered whichever one the transport's library reads.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy.url());
  }
  // An exemption list from the surrounding environment could keep requests away from the proxy and
  // hide what is tested here.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  // Created after the variables are set; the fixture's own transport already existed before that.
  auto transport = platform::makeCurlTransport({});

  HttpResult direct = transport->send(post(server_.url("/echo"), "signed"));
  ASSERT_TRUE(direct.ok()) << direct.error;
  EXPECT_EQ(direct.response->body, "echo:signed");
  // Reaches the same server by name, since loopback has to be recognised in that form too.
  HttpResult byName = transport->send(post("http://localhost:" + std::to_string(server_.port()) + "/echo", "x"));
  EXPECT_TRUE(byName.ok()) << byName.error;
  // The message is evaluated only when the check fails, and then there is a first line to show.
  EXPECT_TRUE(proxy.firstLines().empty()) << proxy.firstLines().front();

  // HTTPS goes to the proxy as a tunnel: the proxy sees only where to
  // connect, never the request; this one refuses, so the exchange fails.
  HttpResult tunnelled = transport->send(post("https://service.example.test/api/v1/event?a=1", "body"));
  EXPECT_FALSE(tunnelled.ok());
  const std::vector<std::string> lines = proxy.firstLines();
  // Exactly one connection: the two loopback requests left no trace, and the refused tunnel was
  // not tried again.
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 tests for a prefix. The CONNECT line carries only host and port, not the
  // path or the query.
  EXPECT_EQ(lines[0].rfind("CONNECT service.example.test:443 ", 0), 0u) << lines[0];
}

// Starts HTTPS servers with self-signed certificates made for each test. certFile_ holds the
// latest server's certificate, which a test can pass as the CA bundle to make a transport accept
// it.
class CurlTlsTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::removeTree(dir_); }

  // Returns null if the certificate cannot be made or the server does not start, so callers assert
  // on the result. Each call uses its own numbered subdirectory, which keeps the files of several
  // servers apart. The argument lists the names and addresses the certificate is valid for.
  std::unique_ptr<testing::TestServer> startServer(const std::string& san) {
    std::string cert, key;
    const std::string sub = dir_ + "/" + std::to_string(count_++);
    std::filesystem::create_directory(sub);
    if (!testing::makeSelfSignedCertificate(sub, san, &cert, &key)) return nullptr;
    certFile_ = cert;
    auto server = std::make_unique<testing::TestServer>(cert, key);
    server->routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    if (!server->start()) return nullptr;
    return server;
  }

  HttpResult fetch(platform::HttpTransport& t, const std::string& url) {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    return t.send(r);
  }

  // Made when the fixture is constructed and removed in TearDown with all the certificates in it.
  std::string dir_ = testing::makeTempDir("nuvari-tls");
  std::string certFile_;
  int count_ = 0;
};

TEST_F(CurlTlsTest, UntrustedCertificateIsRefusedAndTrustedOneAccepted) {
  auto server = startServer("IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(server);
  // Default settings do not include the certificate just made, so the handshake has to fail.
  auto systemTrust = platform::makeCurlTransport({});
  HttpResult refused = fetch(*systemTrust, server->url("/", "https"));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error.empty());

  platform::CurlSettings trusting;
  // A self-signed certificate is its own issuer, so its file serves as the CA bundle. Server and
  // URL are the same as before; the bundle alone makes the difference.
  trusting.caBundle = certFile_;
  auto privateCa = platform::makeCurlTransport(trusting);
  HttpResult accepted = fetch(*privateCa, server->url("/", "https"));
  ASSERT_TRUE(accepted.ok()) << accepted.error;
  EXPECT_EQ(accepted.response->body, "secret");
}

TEST_F(CurlTlsTest, TrustedCertificateForAnotherHostIsRefused) {
  auto server = startServer("DNS:service.example.com");
  ASSERT_TRUE(server);
  platform::CurlSettings trusting;
  // With the certificate accepted as issuer, only the host name is left to fail: the certificate
  // names a different host from the one in the URL.
  trusting.caBundle = certFile_;
  auto transport = platform::makeCurlTransport(trusting);
  HttpResult r = fetch(*transport, server->url("/", "https"));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace nuvari
