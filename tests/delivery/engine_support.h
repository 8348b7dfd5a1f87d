// Fixtures for the delivery engine's tests: a sandboxed app with a frozen or
// fast platform clock, a fresh event database and session context, and
// event records whose send() follows a script. Test thread plus the
// engine's threads; the scripted records lock their own log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "links/links_utils.h"
#include "platform/platform.h"
#include "requests/record_environment.h"
#include "requests/zp_batch_event.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "storage/storage_status.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "storage/zpdb.h"
#include "support/sandbox.h"
#include "util/mutex.h"

namespace nuvari::testing {

inline constexpr const char* kTestKey = "engine-key";
inline constexpr const char* kTestSecret = "engine-secret";
inline constexpr double kClockStart = 1'700'000'000.0;

// One send attempt of a scripted record.
struct Attempt {
  double at = 0;  // platform time
  std::optional<int64_t> retryCount;
};

// The order in which scripted records were sent, across records.
class SendLog {
 public:
  void add(const std::string& name) {
    MutexLock lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> names() const {
    MutexLock lock(mutex_);
    return names_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> names_ GUARDED_BY(mutex_);
};

// An event record whose send() returns the scripted outcomes in turn (then
// 1) without any network, and remembers each attempt.
class ScriptedEvent : public ZPEvent {
 public:
  ScriptedEvent(const std::string& name, std::vector<int32_t> outcomes = {}, bool batchable = true,
                SendLog* log = nullptr, std::string arguments = "{}")
      : ZPEvent(kTestKey, kTestSecret, Map{{"name", Value(name)}, {"arguments", Value(arguments)}}),
        outcomes_(outcomes.begin(), outcomes.end()),
        batchable_(batchable),
        log_(log) {}

  int32_t send() override {
    int32_t outcome = 1;
    {
      MutexLock lock(mutex_);
      attempts_.push_back({platform::current().clock->now(), retryCount()});
      if (!outcomes_.empty()) {
        outcome = outcomes_.front();
        outcomes_.pop_front();
      }
    }
    if (log_) log_->add(name());
    setSent(outcome);
    return outcome;
  }
  bool batchable() const override { return batchable_; }

  std::vector<Attempt> attempts() const {
    MutexLock lock(mutex_);
    return attempts_;
  }

 private:
  mutable Mutex mutex_;
  std::deque<int32_t> outcomes_ GUARDED_BY(mutex_);
  std::vector<Attempt> attempts_ GUARDED_BY(mutex_);
  const bool batchable_;
  SendLog* const log_;
};

inline platform::LinuxSettings clockSettings(double scale) {
  platform::LinuxSettings s;
  s.timeScale = scale;
  s.clockStart = kClockStart;
  return s;
}

// A fresh app: sandbox, preferences, database, session context with
// credentials and an event queue. The engine under test is made by the test
// and destroyed (stopped) before the sandbox goes.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(double clockScale = 0.0) : EngineTest(std::make_unique<Sandbox>(clockSettings(clockScale))) {}
  explicit EngineTest(std::unique_ptr<Sandbox> sandbox) : sandbox_(std::move(sandbox)) {
    resetProcessState();
    ZPDB::initWithKey(kTestKey, kTestSecret);
    context().setCredentials(kTestKey, kTestSecret);
    context().setEventQueue(std::make_shared<Queue>());
  }
  ~EngineTest() override {
    engine_.reset();
    resetProcessState();
  }

  static void resetProcessState() {
    SessionContext::resetForTesting();
    ZPEventThread::resetForTesting();
    ZPDB::resetForTesting();
    StorageStatus::shared().resetForTesting();
    ZpID::resetForTesting();
    NuvariLinksUtils::resetForTesting();
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetForTesting();
    resetRecordEnvironmentForTesting();
  }

  SessionContext& context() { return SessionContext::shared(); }
  Queue& eventQueue() { return *context().eventQueue(); }
  ZPDB& db() { return ZPDB::shared(); }
  platform::Clock& clock() { return *platform::current().clock; }

  ZPEventThread& makeEngine(EventThreadOptions options = {}) {
    engine_ = std::make_unique<ZPEventThread>(db(), options);
    return *engine_;
  }
  // An engine whose states the test runs by hand; nothing is sent.
  ZPEventThread& makeManualEngine(size_t memoryCap = 2000) {
    EventThreadOptions options;
    options.startApiThread = false;
    options.memoryCap = memoryCap;
    return makeEngine(options);
  }

  // What the engine handed to the API thread so far (manual engines).
  std::vector<std::shared_ptr<QueueItem>> handedOver() { return engine_->apiThread().apiEventQueue().getItems(); }

  std::shared_ptr<ScriptedEvent> push(const std::string& name, std::vector<int32_t> outcomes = {},
                                      bool batchable = true, SendLog* log = nullptr) {
    auto event = std::make_shared<ScriptedEvent>(name, std::move(outcomes), batchable, log);
    eventQueue().push(event);
    return event;
  }

  std::shared_ptr<ZPSession> makeSession() {
    auto session = std::make_shared<ZPSession>(kTestKey, kTestSecret);
    session->setTimestamp(clock().now());
    return session;
  }

  // Moves a frozen clock forward in small steps until `done` holds or
  // `realLimit` of real time passed. Returns done().
  bool pumpUntil(const std::function<bool()>& done, double step = 0.5,
                 std::chrono::milliseconds realLimit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + realLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      clock().advance(step);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }
  // Waits in real time (the clock runs by itself) until `done` holds.
  static bool waitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds realLimit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + realLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<ZPEventThread> engine_;
};

// Name of an event record, "" for anything else.
inline std::string nameOf(const std::shared_ptr<QueueItem>& item) {
  const auto* event = dynamic_cast<const ZPEvent*>(item.get());
  return event ? event->name() : std::string();
}

// Names of a batch's members.
inline std::vector<std::string> memberNames(const std::shared_ptr<QueueItem>& item) {
  std::vector<std::string> names;
  const auto* batch = dynamic_cast<const ZPBatchEvent*>(item.get());
  if (batch && batch->events()) {
    for (const auto& e : *batch->events()) names.push_back(e->name());
  }
  return names;
}

}  // namespace nuvari::testing
