// The libcurl transport against a local server: gzip answers, kept-alive
// connections, redirects, URL policy, TLS verification, timeouts and the
// asynchronous pool.
#include "platform/linux/curl_transport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "support/sandbox.h"
#include "test_server.h"

namespace nuvari {
namespace {

using platform::HttpRequest;
using platform::HttpResult;

// Waits (a few seconds at most) until `done` holds.
template <class Pred>
bool waitUntil(std::mutex& m, std::condition_variable& cv, Pred done) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, std::chrono::seconds(10), done);
}

// A flag the server's handlers block on until the test releases them.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return open; });
  }
};

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.insert(req.remote_port);
        lastContentType_ = req.get_header_value("Content-Type");
        lastAcceptEncoding_ = req.get_header_value("Accept-Encoding");
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_header("X-Seen", "yes");
      res.set_content(testing::gzip("echo:" + req.body), "application/octet-stream");
    });
    server_.routes().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/final?x=1");
    });
    server_.routes().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/final");
    });
    server_.routes().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://198.51.100.7/elsewhere");
    });
    server_.routes().Get("/final", [this](const httplib::Request& req, httplib::Response& res) {
      finalHits_++;
      res.set_content("final " + req.method, "text/plain");
    });
    server_.routes().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    gate_.release();
    transport_.reset();  // closes its kept-alive connections, so the server stops at once
    server_.stop();
  }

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
  Gate gate_;
  std::mutex mutex_;
  std::set<int> ports_;
  std::string lastContentType_, lastAcceptEncoding_;
  std::atomic<int> finalHits_{0};
  std::unique_ptr<platform::HttpTransport> transport_ = platform::makeCurlTransport({});
};

TEST_F(CurlTransportTest, GzipAnswerIsDecodedAndHeadersTravel) {
  HttpResult r = transport_->send(post(server_.url("/echo"), R"({"a":1})"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, R"(echo:{"a":1})");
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
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(ports_.size(), 1u) << "each request opened a new connection";
}

TEST_F(CurlTransportTest, RedirectNotFollowedReportsLocation) {
  HttpResult r = transport_->send(get(server_.url("/redirect"), false));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response->status, 302);
  EXPECT_EQ(r.response->header("Location"), "/final?x=1");
  EXPECT_EQ(finalHits_.load(), 0);
}

TEST_F(CurlTransportTest, RedirectFollowedWhenAskedAndPostBecomesGetOn303) {
  HttpResult r = transport_->send(get(server_.url("/redirect"), true));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "final GET");

  HttpResult seeOther = transport_->send(post(server_.url("/see-other"), "{}"));
  ASSERT_TRUE(seeOther.ok()) << seeOther.error;
  EXPECT_EQ(seeOther.response->body, "final GET");
  EXPECT_EQ(finalHits_.load(), 2);
}

TEST_F(CurlTransportTest, RedirectToPlainHttpElsewhereIsRefused) {
  HttpResult r = transport_->send(get(server_.url("/away"), true));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("loopback"), std::string::npos) << r.error;
}

TEST(CurlUrlPolicy, OnlyHttpsOrLoopbackHttp) {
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
    EXPECT_EQ(platform::curlUrlRefusal(url).empty(), allowed) << url << ": " << platform::curlUrlRefusal(url);
  }
}

TEST_F(CurlTransportTest, RefusedUrlsGiveErrorsWithoutResponse) {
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
  bool otherThread = true;
  for (int i = 0; i < kJobs; ++i) {
    transport_->sendAsync(post(server_.url("/echo"), "x"), [&](HttpResult r) {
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
  ASSERT_TRUE(waitUntil(m, cv, [&] { return calls == kJobs; }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ok, kJobs);
  EXPECT_TRUE(otherThread);
  EXPECT_EQ(names, std::set<std::string>{"nuvari-http"});
}

TEST_F(CurlTransportTest, DestroyingTransportCallsEveryQueuedHandlerOnce) {
  std::atomic<int> calls{0}, failures{0};
  for (int i = 0; i < 5; ++i) {
    transport_->sendAsync(get(server_.url("/hang"), false), [&](HttpResult r) {
      calls++;
      failures += !r.ok();
    });
  }
  transport_.reset();  // aborts the exchanges in flight and fails the queued ones
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(failures.load(), 5);
}

TEST_F(CurlTransportTest, HangingServiceTimesOut) {
  platform::CurlSettings settings;
  settings.totalTimeoutSeconds = 1;
  auto quick = platform::makeCurlTransport(settings);
  HttpResult r = quick->send(get(server_.url("/hang"), false));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

class CurlTlsTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::removeTree(dir_); }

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

  std::string dir_ = testing::makeTempDir("nuvari-tls");
  std::string certFile_;
  int count_ = 0;
};

TEST_F(CurlTlsTest, UntrustedCertificateIsRefusedAndTrustedOneAccepted) {
  auto server = startServer("IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(server);
  auto systemTrust = platform::makeCurlTransport({});
  HttpResult refused = fetch(*systemTrust, server->url("/", "https"));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error.empty());

  platform::CurlSettings trusting;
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
  trusting.caBundle = certFile_;
  auto transport = platform::makeCurlTransport(trusting);
  HttpResult r = fetch(*transport, server->url("/", "https"));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace nuvari
