// Shared fixture of the end-to-end tests: nuvari-host as a real process
// (the library, the simulated phone, real SQLite files, real HTTP) against
// the stand-in service started by the test. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nuvari_service/client.h"
#include "support/sandbox.h"

#ifndef NUVARI_HOST_BINARY
#error "the host tests need the nuvari-host program"
#endif

namespace nuvari::testing {

using nlohmann::json;

inline constexpr const char* kKey = "host-key";
inline constexpr const char* kSecret = "host-secret";

struct HostRun {
  int status = -1;
  std::vector<json> callbacks;  // the JSON lines of stdout
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<service::ServiceProcess>(
        std::initializer_list<std::pair<std::string, std::string>>{{kKey, kSecret}});
    ASSERT_TRUE(service_->running()) << service_->error();
    dir_ = makeTempDir("nuvari-host-test");
  }
  void TearDown() override {
    service_->stop();
    removeTree(dir_);
  }

  // Runs the host on `scenario` with the install in dir_/data.
  HostRun run(const std::string& scenario, const std::string& extra = "", const std::string& apiBase = "") {
    const std::string file = dir_ + "/scenario-" + std::to_string(++runs_);
    std::ofstream(file) << scenario;
    const std::string base = apiBase.empty() ? service_->mainBase() : apiBase;
    const std::string alt = apiBase.empty() ? service_->alternateBase() : apiBase;
    const std::string command = std::string(NUVARI_HOST_BINARY) + " --api-base " + base + " --alt-api-base " +
                                alt + " --key " + kKey + " --secret " + kSecret + " --data-dir " + dir_ +
                                "/data --time-scale 10 " + extra + " " + file + " 2>>" + dir_ + "/stderr";
    HostRun result;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return result;
    // Lines of any length: a callback may carry a long link.
    char* buffer = nullptr;
    size_t capacity = 0;
    while (getline(&buffer, &capacity, out) > 0) {
      json line = json::parse(buffer, nullptr, false);
      if (!line.is_discarded()) result.callbacks.push_back(line);
    }
    free(buffer);
    result.status = pclose(out);
    return result;
  }

  std::string stderrText() const {
    std::ifstream in(dir_ + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Event requests accepted by the service, in arrival order.
  std::vector<json> eventQueries() const {
    std::vector<json> out;
    for (const json& r : service_->requests("event")) {
      if (r.value("verdict", "") == "accepted") out.push_back(r["query"]);
    }
    return out;
  }
  std::vector<std::string> startedSessions() const {
    std::vector<std::string> out;
    for (const json& r : service_->requests("start")) {
      if (r.value("verdict", "") == "accepted") out.push_back(r["query"].value("s", ""));
    }
    return out;
  }

  static double number(const json& q, const char* key) { return std::stod(q.value(key, "nan")); }

  std::unique_ptr<service::ServiceProcess> service_;
  std::string dir_;
  int runs_ = 0;
};

}  // namespace nuvari::testing
