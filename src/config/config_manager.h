// The remote configuration: the service can switch features of the library
// (today the two ad revenue switches) without an app update.
// NXConfigManager takes the copy stored by the last run (or the defaults) at
// once, so that start can go on, then fetches a fresh configuration from the
// service, stores it and tells the registered update handlers whether it
// changed. Two repositories implement NXConfigRepo: the stored copy
// (NXConfigRepoStorage) and the service with retries (NXConfigRepoNetwork).
//
// Threads: any thread may read the manager; the model is replaced as a
// whole, so a reader sees the old or the new one. The stored repository
// answers on the caller's thread; the network's answers and the update
// handlers run on the platform's background queue. The manager holds its
// handlers weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nuvari/value.h"
#include "util/mutex.h"

namespace nuvari {

class NuvariHttpRequest;

// Preference key of the stored copy.
inline constexpr const char* kPersistedConfigKey = "persisted_config_manager";
// Attempts of one network fetch: the first and this many retries, with a
// pause between them (platform seconds).
inline constexpr int64_t kConfigFetchRetries = 3;
inline constexpr double kConfigRetryPauseSeconds = 3.0;

struct NXConfigModel {
  bool aggregateAdmonEvents = false;  // ad revenue may be aggregated
  bool debugAdmonEvents = false;      // ad revenue also travels unaggregated; aggregates are marked debug
  friend bool operator==(const NXConfigModel&, const NXConfigModel&) = default;

  static NXConfigModel defaultConfigModel() { return {}; }
  // The model of a service answer: nullopt for no answer; from the defaults,
  // "admon_batching"."AggregateAdmonEvents" and ."debug" (booleans, or
  // numbers: non-zero is true) where present. Other members are ignored.
  static std::optional<NXConfigModel> parseConfigModel(const std::optional<Value>& json);
  // The stored form: {"AggregateAdmonEvents": bool, "debug": bool}.
  Value encode() const;
  // Reads the stored form; nullopt when it is unusable. A form without
  // "AggregateAdmonEvents" gives both switches off.
  static std::optional<NXConfigModel> decode(const Value& archive);
};

class NXConfigRepo {
 public:
  using Completion = std::function<void(std::optional<NXConfigModel>)>;
  virtual ~NXConfigRepo() = default;
  virtual void fetchConfig(Completion completion) = 0;
  virtual void saveConfig(const NXConfigModel& /*model*/) {}
};

// The copy stored by the last run.
class NXConfigRepoStorage final : public NXConfigRepo {
 public:
  // Calls `completion` before returning, with the stored model or the
  // default model when nothing usable is stored.
  void fetchConfig(Completion completion) override;
  void saveConfig(const NXConfigModel& model) override;
};

// The service's "config" endpoint.
class NXConfigRepoNetwork final : public NXConfigRepo {
 public:
  // fetchConfigWithRetry(kConfigFetchRetries, completion): at most four
  // attempts, 3 seconds apart; nullopt after the last failure.
  void fetchConfig(Completion completion) override;
  void fetchConfigWithRetry(int64_t retriesLeft, Completion completion);
  // One signed attempt; `done` gets the parsed answer or nullopt (transport
  // error, an HTTP status other than 2xx, a body that is no JSON object, or
  // an object whose "status" is not "ok"). Returns at once.
  static void fetchConfig(NuvariHttpRequest request, std::function<void(std::optional<Value>)> done);
};

// What a registered handler hears; both have empty defaults, so a handler
// overrides only what it wants.
class NXConfigUpdateHandler {
 public:
  virtual ~NXConfigUpdateHandler() = default;
  virtual void didUpdateConfig(bool /*changed*/, const NXConfigModel& /*config*/) {}
  virtual void didGetError() {}
};

class NXConfigManager : public std::enable_shared_from_this<NXConfigManager> {
 public:
  // Creates the process's manager: takes the stored model, runs
  // `initHandler` (before this returns), then starts the network fetch.
  // When a manager exists already, only runs `initHandler`.
  static void createInstance(std::unique_ptr<NXConfigRepo> network, std::unique_ptr<NXConfigRepo> storage,
                             std::function<void()> initHandler);
  // The same with the stock repositories.
  static void createInstance(std::function<void()> initHandler);
  // The manager, or nullptr before createInstance.
  static std::shared_ptr<NXConfigManager> sharedInstance();
  static void resetSharedInstance();

  NXConfigModel getConfig() const;
  // Adds a handler (held weakly). It hears at once what is already known:
  // didGetError after a failed fetch, else didUpdateConfig once a
  // configuration came from the service.
  void registerConfigUpdateHandler(const std::shared_ptr<NXConfigUpdateHandler>& handler);
  void unregisterConfigUpdateHandler(const std::shared_ptr<NXConfigUpdateHandler>& handler);

  void fetchConfigFromRepoStorage();
  // Starts a network fetch unless one is under way. The start answer's
  // "config_changed" calls it again later in the process.
  void fetchConfigFromRepoNetwork();

  bool configSynced() const { return configSynced_.load(); }
  bool configChanged() const { return configChanged_.load(); }
  bool configFetchError() const { return configFetchError_.load(); }
  // Whether a network fetch (with its retries) is under way.
  bool fetchInFlight() const { return fetching_.load(); }

  NXConfigManager(std::unique_ptr<NXConfigRepo> network, std::unique_ptr<NXConfigRepo> storage,
                  std::function<void()> initHandler);

 private:
  std::vector<std::shared_ptr<NXConfigUpdateHandler>> liveHandlers();
  void networkAnswered(std::optional<NXConfigModel> model);

  const std::unique_ptr<NXConfigRepo> remoteRepo_;
  const std::unique_ptr<NXConfigRepo> localRepo_;
  std::function<void()> initHandler_;

  mutable Mutex mutex_;
  NXConfigModel configModel_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<NXConfigUpdateHandler>> updateHandlers_ GUARDED_BY(mutex_);

  std::atomic<bool> configSynced_{false};
  std::atomic<bool> configChanged_{false};
  std::atomic<bool> configFetchError_{false};
  std::atomic<bool> fetching_{false};
};

}  // namespace nuvari
