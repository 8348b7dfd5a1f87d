// A small HTTP service on 127.0.0.1 for the identity tests: it records every
// request (endpoint and parameters, the query and the signed body's payload
// merged) and answers with a property list chosen by the test's script.
// The script runs on the server's threads; requests() may be read from any.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvari/value.h"
#include "platform/property_list.h"

namespace nuvari::testing {

struct RecordedRequest {
  std::string endpoint;  // "start", "resolve", ...
  std::map<std::string, std::string> params;
  bool has(const std::string& key) const { return params.count(key) != 0; }
  std::string get(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }
};

class ScriptedService {
 public:
  // The answer for one request; nullopt answers HTTP 500 with a body that
  // is not a property list.
  using Script = std::function<std::optional<Value>(const RecordedRequest&)>;

  ScriptedService() {
    server_.Post(R"(/api/v1/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded;
      recorded.endpoint = req.matches[1];
      for (const auto& [k, v] : req.params) recorded.params[k] = v;
      mergeBody(req.body, recorded.params);
      Script script;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(recorded);
        script = script_;
      }
      std::optional<Value> answer =
          script ? script(recorded) : std::optional<Value>(Value(Map{{"status", "ok"}}));
      if (!answer) {
        res.status = 500;
        res.set_content("not a property list", "text/plain");
        return;
      }
      res.set_content(platform::encodePropertyListXml(*answer), "application/xml");
    });
    // An e-mail-service click: a redirect to "to", after "delay_ms".
    server_.Get("/esp", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("delay_ms")) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::atoi(req.get_param_value("delay_ms").c_str())));
      }
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    // One exchange per connection, so that stopping never waits out a
    // kept-alive connection.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedService() {
    server_.stop();
    thread_.join();
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/"; }
  // An e-mail-service link on this service that redirects to `target`.
  std::string espLink(const std::string& target, int delayMs = 0) const {
    std::string link = "http://127.0.0.1:" + std::to_string(port_) +
                       "/esp?to=" + httplib::detail::encode_query_param(target);
    if (delayMs > 0) link += "&delay_ms=" + std::to_string(delayMs);
    return link;
  }

  void setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests(const std::string& endpoint) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
  }

 private:
  static void mergeBody(const std::string& body, std::map<std::string, std::string>& params) {
    nlohmann::json outer = nlohmann::json::parse(body, nullptr, false);
    if (!outer.is_object() || !outer.contains("payload") || !outer["payload"].is_string()) return;
    nlohmann::json payload = nlohmann::json::parse(outer["payload"].get<std::string>(), nullptr, false);
    if (!payload.is_object()) return;
    for (auto& [k, v] : payload.items()) params[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Script script_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace nuvari::testing
