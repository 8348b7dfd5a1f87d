// One install of nuvari-host run as a real process again and again against a
// stand-in service the test owns, and reading the JSON lines of its
// callbacks. For the host's end-to-end suites; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.h"

#ifndef NUVARI_HOST_BINARY
#error "the host tests need the nuvari-host program"
#endif

namespace nuvari::testing {

class HostInstall {
 public:
  HostInstall(std::string key, std::string secret)
      : key_(std::move(key)), secret_(std::move(secret)), dir_(makeTempDir("nuvari-host-install")) {}
  ~HostInstall() { removeTree(dir_); }

  // One supervisor run of `scenario` (each launch of it on this install),
  // with the API bases given and `extra` options; the callbacks it printed.
  std::vector<nlohmann::json> run(const std::string& scenario, const std::string& mainBase,
                                  const std::string& altBase, const std::string& extra = "") {
    const std::string file = dir_ + "/scenario-" + std::to_string(++runs_);
    std::ofstream(file) << scenario;
    const std::string command = std::string(NUVARI_HOST_BINARY) + " --api-base " + mainBase + " --alt-api-base " +
                                altBase + " --key " + key_ + " --secret " + secret_ + " --data-dir " + dir_ +
                                "/data --time-scale 10 " + extra + " " + file + " 2>>" + dir_ + "/stderr";
    std::vector<nlohmann::json> lines;
    status_ = -1;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return lines;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, out) != nullptr) {
      nlohmann::json line = nlohmann::json::parse(buffer, nullptr, false);
      if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    status_ = pclose(out);
    return lines;
  }
  int status() const { return status_; }
  // The app's data directory (what --data-dir names).
  std::string dataDir() const { return dir_ + "/data"; }
  std::string log() const {
    std::ifstream in(dir_ + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string key_, secret_, dir_;
  int runs_ = 0;
  int status_ = -1;
};

// The callbacks of one kind, in order.
inline std::vector<nlohmann::json> callbacksNamed(const std::vector<nlohmann::json>& lines, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines) {
    if (l.value("callback", "") == name) out.push_back(l);
  }
  return out;
}

}  // namespace nuvari::testing
