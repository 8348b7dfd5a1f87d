// The log facility: lines reach the followed configuration's handler in order
// on a thread of the library's own, filtered by its level, with the secret
// masked; changes to the configuration take effect at once; a throwing
// handler is survived; off by default.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nuvari/config.h"
#include "util/log.h"

namespace nuvari {
namespace {

// Collects what the log thread delivers. That thread writes while the test reads, so the mutex
// guards both vectors. The handler keeps a bare pointer to this object, which must therefore
// outlive each call of the handler.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<NuvariLogLevel, std::string>> lines;
  std::vector<std::thread::id> threads;

  NuvariLogHandler handler() {
    return [this](NuvariLogLevel level, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(level, message);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> texts() {
    // Waits for queued lines before taking the lock. Flushing with the mutex held would deadlock,
    // because the handler needs the same mutex to finish.
    log::flush();
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : lines) out.push_back(std::string(nuvariLogLevelName(level)) + " " + text);
    return out;
  }
};

class LogTest : public ::testing::Test {
 protected:
  // The followed configuration is shared by the whole process; without this reset the next test
  // would start with this one's handler and level.
  void TearDown() override { log::follow(nullptr); }

  // A configuration at `level` whose lines go to `captured`, followed.
  std::shared_ptr<NuvariConfig> followed(NuvariLogLevel level, Captured& captured, std::string secret = "secret") {
    // Handler and level are set before the configuration is followed, so the first line logged
    // afterwards already meets both.
    auto config = NuvariConfig::create("key", std::move(secret));
    config->setLogHandler(captured.handler());
    config->setLogLevel(level);
    log::follow(config);
    return config;
  }
};

TEST_F(LogTest, OffByDefaultAndUntilFollowed) {
  auto config = NuvariConfig::create("key", "secret");
  EXPECT_EQ(config->logLevel(), NuvariLogLevel::Off);
  Captured captured;
  config->setLogHandler(captured.handler());
  // Not followed yet: nothing is enabled, even with a level.
  config->setLogLevel(NuvariLogLevel::Debug);
  // The configuration is at Debug by now, so nothing but the missing follow() can keep Error
  // disabled.
  EXPECT_FALSE(log::enabled(NuvariLogLevel::Error));
  NUVARI_LOG(Error, "before start");
  log::follow(config);
  config->setLogLevel(NuvariLogLevel::Off);
  EXPECT_FALSE(log::enabled(NuvariLogLevel::Error));
  bool built = false;
  // Records whether the macro evaluated its arguments. An argument with a side effect or a high
  // cost must not run while its level is off.
  auto part = [&] {
    built = true;
    return std::string("x");
  };
  NUVARI_LOG(Error, "off ", part());
  EXPECT_FALSE(built) << "the message is built only when its level is on";
  // Also covers "before start": a line logged before follow() is dropped, not kept and delivered
  // later.
  EXPECT_TRUE(captured.texts().empty());
}

// Warn lets through itself and the more severe Error. The first line mixes argument types, and
// `true` must be joined as a word, not as 1.
TEST_F(LogTest, LevelsFilterAndPartsJoin) {
  Captured captured;
  auto config = followed(NuvariLogLevel::Warn, captured);
  NUVARI_LOG(Error, "stored ", 3, " of ", 4u, " rows, pause ", 1.5, "s, batch ", true, ' ', std::string_view("v"));
  NUVARI_LOG(Warn, "refused");
  NUVARI_LOG(Info, "not shown");
  NUVARI_LOG(Debug, "not shown");
  config->setLogLevel(NuvariLogLevel::Debug);  // takes effect at once
  NUVARI_LOG(Debug, "now shown");
  EXPECT_EQ(captured.texts(), (std::vector<std::string>{"error stored 3 of 4 rows, pause 1.5s, batch true v",
                                                        "warn refused", "debug now shown"}));
}

TEST_F(LogTest, HandlerRunsOnOneLibraryThreadInOrder) {
  Captured captured;
  // The returned pointer is dropped at once, so following must not depend on the caller keeping
  // the configuration alive.
  followed(NuvariLogLevel::Info, captured);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) NUVARI_LOG(Info, w, ":", i);
    });
  }
  for (auto& t : writers) t.join();
  // Must come before the lock taken further down, since texts() locks the same non-recursive
  // mutex.
  std::vector<std::string> lines = captured.texts();
  ASSERT_EQ(lines.size(), 800u);
  // Each writer's lines arrive in the order it wrote them.
  std::vector<int> next(4, 0);
  for (const std::string& line : lines) {
    // A line looks like "info 2:17": the writer's digit is at index 5 and its counter starts at
    // index 7. This holds for up to ten writers.
    const int w = line[5] - '0';
    EXPECT_EQ(line.substr(7), std::to_string(next[w]));
    ++next[w];
  }
  std::lock_guard<std::mutex> lock(captured.mutex);
  for (const auto& id : captured.threads) {
    EXPECT_EQ(id, captured.threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(LogTest, SecretIsMaskedAlsoAfterItChanges) {
  Captured captured;
  auto config = followed(NuvariLogLevel::Debug, captured, "s3cr3t-value");
  // The secret stands twice in a row here, and each copy must be masked on its own.
  NUVARI_LOG(Info, "a=s3cr3t-value&b=s3cr3t-values3cr3t-value");
  config->setSecret("other-secret");
  NUVARI_LOG(Info, "other-secret");
  // Signatures too, behind the call sites that never write them.
  const std::string sig = "0123456789abcdef0123456789abcdef01234567";
  // The name "h=" and the value are separate arguments, so masking has to work on the joined line.
  // The same digits without such a name, as in the "install" line, stay readable.
  NUVARI_LOG(Info, "n=x&h=", sig);
  NUVARI_LOG(Info, "{\"signature\":\"", sig, "\"}");
  NUVARI_LOG(Info, "install ", sig, " and ", sig, "ff");  // not after a signature name
  EXPECT_EQ(captured.texts(), (std::vector<std::string>{"info a=[secret]&b=[secret][secret]", "info [secret]",
                                                        "info n=x&h=[signature]",
                                                        "info {\"signature\":\"[signature]\"}",
                                                        "info install " + sig + " and " + sig + "ff"}));
}

TEST_F(LogTest, ThrowingHandlerAndReplacedHandler) {
  auto config = NuvariConfig::create("key", "secret");
  config->setLogHandler([](NuvariLogLevel, const std::string&) { throw std::runtime_error("app bug"); });
  config->setLogLevel(NuvariLogLevel::Info);
  log::follow(config);
  NUVARI_LOG(Info, "into a throwing handler");
  // Makes sure the throwing handler has had its line before it is replaced; otherwise that line
  // could reach the new handler and spoil the expected list.
  log::flush();
  Captured captured;
  config->setLogHandler(captured.handler());
  NUVARI_LOG(Info, "after");
  // Another configuration's changes are not followed.
  auto other = NuvariConfig::create("key2", "secret2");
  other->setLogLevel(NuvariLogLevel::Off);
  NUVARI_LOG(Info, "still on");
  // Lines logged before following stops must still be delivered, so "still on" arrives while
  // "stopped" does not.
  log::follow(nullptr);
  NUVARI_LOG(Error, "stopped");
  EXPECT_EQ(captured.texts(), (std::vector<std::string>{"info after", "info still on"}));
}

}  // namespace
}  // namespace nuvari
