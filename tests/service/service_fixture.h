// Shared fixture of the service tests: a fresh nuvari-service child process
// per test and a plain HTTP client that signs requests like an app would.
// Used by one test thread at a time (the burst test makes its own clients).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nuvari_service/client.h"

namespace nuvari::service::testing {

using Params = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

inline constexpr const char* kKey = "key-1";
inline constexpr const char* kSecret = "secret-1";

// Path part of a base URL ("http://h:p/main/api/v1/" -> "/main/api/v1/").
inline std::string pathOf(const std::string& url) {
  size_t scheme = url.find("://");
  return url.substr(url.find('/', scheme + 3));
}

// The common parameters of a request from install "install-1".
inline Params common(Params extra = {}) {
  Params p = {{"a", kKey}, {"nuvari_install_id", "install-1"}, {"p", "iOS"}, {"rt", "plist"}};
  for (auto& e : extra) {
    bool replaced = false;
    for (auto& q : p) {
      if (q.first == e.first) {
        q.second = e.second;
        replaced = true;
      }
    }
    if (!replaced) p.push_back(e);
  }
  return p;
}

// The answer body decoded as JSON or property list; null when undecodable.
inline json answerOf(const httplib::Result& res) {
  if (!res) return json();
  auto decoded = decodeAnswerBody(res->body);
  return decoded ? *decoded : json();
}

// A slow client: sends head on a new connection, then one filler byte every
// stepMs, until the service closes the connection or maxMs pass. Gives what
// the service answered; *closed tells whether it closed the connection.
inline std::string trickle(int port, const std::string& head, char filler, bool* closed, int stepMs = 20,
                           int maxMs = 30000) {
  *closed = false;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!*closed && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, stepMs) > 0) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) *closed = true;
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      } else if (send(fd, &filler, 1, MSG_NOSIGNAL) != 1) {
        *closed = true;
      }
    }
  }
  if (fd >= 0) close(fd);
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    settings.accounts = {{kKey, kSecret, false}, {"key-ndid", "secret-ndid", true}};
    service_ = std::make_unique<ServiceProcess>(settings);
    ASSERT_TRUE(service_->running()) << service_->error();
  }

  // A crash, a sanitizer report or a hang at exit shows as an unclean stop.
  void TearDown() override {
    if (service_ && service_->running()) {
      EXPECT_TRUE(service_->stop()) << "the service did not exit cleanly";
    }
  }

  ServiceProcess& svc() { return *service_; }

  std::unique_ptr<httplib::Client> client() {
    auto cli = std::make_unique<httplib::Client>(svc().origin());
    cli->set_connection_timeout(std::chrono::seconds(2));
    cli->set_read_timeout(std::chrono::seconds(5));
    return cli;
  }

  // POSTs a signed request: query text and body are built from the params.
  httplib::Result post(const std::string& endpoint, const Params& query, const Params& body = {},
                       bool alternate = false, const std::string& secret = kSecret,
                       const httplib::Headers& headers = {}) {
    std::string base = pathOf(alternate ? svc().alternateBase() : svc().mainBase());
    return postRaw(base + endpoint + "?" + signedQuery(query, secret), signedBody(body, secret), headers);
  }

  httplib::Result postRaw(const std::string& target, const std::string& body, const httplib::Headers& headers = {}) {
    return client()->Post(target.c_str(), headers, body, "application/json");
  }

  // The last recorded request.
  json lastRequest() {
    json all = svc().requests();
    return all.empty() ? json::object() : all.back();
  }

  std::unique_ptr<ServiceProcess> service_;
};

// An event request's query parameters.
inline Params eventQuery(const std::string& name, const std::string& index) {
  return {{"a", kKey},       {"nuvari_install_id", "install-1"}, {"n", name}, {"s", "SESSION-1"},
          {"t", "1.50"},     {"lag", "0.25"},                     {"rt", "plist"}, {"event_index", index}};
}

}  // namespace nuvari::service::testing
