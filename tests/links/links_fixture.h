// Shared fixture of the link tests: a Linux platform on a temporary data
// root, a configuration naming the service's link host, two e-mail-service
// domains, and the link state reset as in a new process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "links/links_utils.h"
#include "nuvari/config.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace nuvari::testing {

inline constexpr const char* kLinkHost = "go.nuvari.test";

// What the app's handler received, once, and on which thread.
struct Presented {
  std::promise<std::pair<NuvariLinkParams, std::thread::id>> promise;
  std::atomic<int> calls{0};
  NuvariLinksHandler handler() {
    return [this](const NuvariLinkParams& p) {
      if (calls.fetch_add(1) == 0) promise.set_value({p, std::this_thread::get_id()});
    };
  }
  std::optional<std::pair<NuvariLinkParams, std::thread::id>> wait() {
    auto future = promise.get_future();
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>();
    NuvariLinksUtils::resetForTesting();
    config_ = NuvariConfig::create("links-key", "links-secret");
    config_->setShortLinkHost(std::string(kLinkHost));
    ZpUtils::setNuvariConfig(config_);
    links().setESPDomains(std::vector<std::string>{"click.mailer.test", "Em.Example.test"});
  }
  void TearDown() override {
    NuvariLinksUtils::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    sandbox_.reset();
  }

  static NuvariLinksUtils& links() { return NuvariLinksUtils::instance(); }

  std::unique_ptr<Sandbox> sandbox_;
  std::shared_ptr<NuvariConfig> config_;
};

}  // namespace nuvari::testing
