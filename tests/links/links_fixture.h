// Shared fixture of the link tests: a Linux platform on a temporary data
// root, a configuration naming the service's link host, two e-mail-service
// domains, and the link state reset as in a new process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "links/links_utils.h"
#include "nuvari/config.h"
#include "storage/zp_utils_prefs.h"
#include "support/sandbox.h"

namespace nuvari::testing {

inline constexpr const char* kLinkHost = "go.nuvari.test";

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
