/*
 * Takes one configuration from start to the handlers: createInstance installs the manager, which
 * loads the stored model, runs the init handler and then asks the network repository. That fetch
 * waits for the tracking answer, then makes its attempts, and the outcome ends in networkAnswered,
 * which stores the model, swaps it in, sets the status flags and calls the handlers. fetching_
 * stays set through the waits and pauses too, so one manager's fetches do not overlap. gMutex
 * guards only the pointer to the manager, mutex_ its model and handler list; neither is held while
 * an init or update handler runs.
 */
#include "config/config_manager.h"

#include "identity/device_facts.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

Mutex gMutex;
// Never destroyed: library threads may use the manager while exit handlers run.
std::shared_ptr<NXConfigManager>& gManager GUARDED_BY(gMutex) = *new std::shared_ptr<NXConfigManager>();

// A member read as a switch: booleans, and numbers (non-zero is true);
// nullopt for anything else.
std::optional<bool> readSwitch(const Value* v) {
  // A missing member is no answer rather than "off", so each caller picks its own fallback. 0
  // gives false, 2 gives true, the text "yes" gives nullopt.
  if (v == nullptr) return std::nullopt;
  if (std::optional<bool> b = v->boolean()) return *b;
  if (v->isInteger() || v->isDouble()) return v->doubleValue() != 0.0;
  return std::nullopt;
}

// One network fetch with `retriesLeft` retries; holds no object, so a fetch
// in flight outlives whatever started it.
void fetchWithRetry(int64_t retriesLeft, NXConfigRepo::Completion completion) {
  // Read anew for each attempt, because the request is moved into the send and a retry needs a
  // fresh one. With kConfigFetchRetries = 3 the calls run with 3, 2, 1 and 0 retries left: four
  // attempts and three pauses.
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  NuvariHttpRequest request(config ? config->secret() : std::string());
  NXConfigRepoNetwork::fetchConfig(
      std::move(request), [retriesLeft, completion = std::move(completion)](std::optional<Value> json) {
        if (json) {
          completion(NXConfigModel::parseConfigModel(json));
        } else if (retriesLeft < 1) {
          completion(std::nullopt);
        } else {
          NUVARI_LOG(Info, "the remote configuration could not be fetched; trying again in ", kConfigRetryPauseSeconds,
                     " s (", retriesLeft, " more tries)");
          // The pause is a delayed task rather than a sleep, so that the
          // transport's thread is not held for it.
          platform::current().dispatch->background().asyncAfter(
              kConfigRetryPauseSeconds,
              [retriesLeft, completion] { fetchWithRetry(retriesLeft - 1, completion); });
        }
      });
}

// Nothing leaves the device while sending waits for the user's answer to
// the tracking prompt: the fetch looks again every second.
void fetchAfterTrackingWait(NXConfigRepo::Completion completion) {
  // The completion has not run during this wait, so a manager's fetching_ stays true and further
  // fetch calls return at once.
  if (ZpUtils::trackingAuthorizationWaitLeft() > 0) {
    platform::current().dispatch->background().asyncAfter(
        1.0, [completion = std::move(completion)] { fetchAfterTrackingWait(completion); });
    return;
  }
  fetchWithRetry(kConfigFetchRetries, std::move(completion));
}

}  // namespace

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------

std::optional<NXConfigModel> NXConfigModel::parseConfigModel(const std::optional<Value>& json) {
  if (!json) return std::nullopt;
  NXConfigModel model;
  // An answer without this map still gives a model, with both switches off, and that model
  // replaces the stored one. {"admon_batching": {"AggregateAdmonEvents": 1}} gives aggregation on
  // and debug off.
  if (const Value* batching = json->get("admon_batching"); batching && batching->isMap()) {
    if (std::optional<bool> b = readSwitch(batching->get("AggregateAdmonEvents"))) model.aggregateAdmonEvents = *b;
    if (std::optional<bool> b = readSwitch(batching->get("debug"))) model.debugAdmonEvents = *b;
  }
  return model;
}

// Uses the same two keys that decode() reads; a key renamed in one place only would make stored
// copies read as off.
Value NXConfigModel::encode() const {
  return Value(Map{{"AggregateAdmonEvents", aggregateAdmonEvents}, {"debug", debugAdmonEvents}});
}

std::optional<NXConfigModel> NXConfigModel::decode(const Value& archive) {
  if (!archive.isMap()) return std::nullopt;
  NXConfigModel model;
  std::optional<bool> aggregate = readSwitch(archive.get("AggregateAdmonEvents"));
  // Debug is not even read without the aggregate switch: {"debug": true} gives both off.
  if (!aggregate) return model;
  model.aggregateAdmonEvents = *aggregate;
  model.debugAdmonEvents = readSwitch(archive.get("debug")).value_or(false);
  return model;
}

// ---------------------------------------------------------------------------
// Repositories
// ---------------------------------------------------------------------------

void NXConfigRepoStorage::fetchConfig(Completion completion) {
  std::optional<NXConfigModel> model;
  if (std::optional<Value> stored = NuvariUserDefaultsManager::getObject(kPersistedConfigKey)) {
    model = NXConfigModel::decode(*stored);
  }
  // The completion gets a model in every case, so this repository never reports a failure.
  if (completion) completion(model.value_or(NXConfigModel::defaultConfigModel()));
}

void NXConfigRepoStorage::saveConfig(const NXConfigModel& model) {
  NuvariUserDefaultsManager::setObject(model.encode(), kPersistedConfigKey);
}

void NXConfigRepoNetwork::fetchConfig(Completion completion) {
  fetchAfterTrackingWait(std::move(completion));
}

void NXConfigRepoNetwork::fetchConfigWithRetry(int64_t retriesLeft, Completion completion) {
  fetchWithRetry(retriesLeft, std::move(completion));
}

void NXConfigRepoNetwork::fetchConfig(NuvariHttpRequest request, std::function<void(std::optional<Value>)> done) {
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  request.setObject(config ? config->apikey() : std::string(), "a");
  request.setObject(ZpUtils::applicationBundleId(), "i");
  request.setObject(ZpUtils::applicationName(), "n");
  request.setObject(std::string("iOS"), "p");
  request.setObject(ZpUtils::systemVersion(), "v");
  request.setObject(std::string("json"), "rt");
  request.setObject(ZpUtils::sdkVersion(), "sdk");
  request.setObject(std::to_string(ZpUtils::getEventIndex()), "event_index");
  request.setObject(ZpUtils::getCountryCode(), "country_code");
  if (config) request.setObject(config->toJsonString(), "original_config");
  const Map globals = ZpUtils::getGlobalProperties();
  request.setObject(ZpUtils::dictionaryToJsonString(&globals), "global_properties");
  // This persisted count runs across fetches and app starts, unlike retriesLeft, until a usable
  // answer resets it. Counts up to 3 are not sent; 4 goes out as "rc" = "4".
  const int64_t attempts = ZpUtils::getAndIncrementRetryCountForKey("config");
  if (attempts > 3) request.setObject(std::to_string(attempts), "rc");
  request.sendAsyncRequest(getNuvariApiPrefix() + "config", [done = std::move(done)](platform::HttpResult result) {
    std::optional<Value> json;
    // ok() is tested first, since the response is looked at only for a transport that succeeded.
    if (result.ok() && result.response->status >= 200 && result.response->status < 300) {
      json = parseJsonDocument(result.response->body);
      // An answer that is no configuration (a list, a refusal) counts as a
      // failed attempt: the last good configuration stays.
      if (json && (!json->isMap() || (json->get("status") && json->get("status")->stringOr("") != "ok"))) {
        json.reset();
      }
    }
    // Only an answer that passed the checks above ends the count; a 200 with a refused body keeps
    // it growing.
    if (json) ZpUtils::resetRetryCountForKey("config");
    done(std::move(json));
  });
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------

NXConfigManager::NXConfigManager(std::unique_ptr<NXConfigRepo> network, std::unique_ptr<NXConfigRepo> storage,
                                 std::function<void()> initHandler)
    : remoteRepo_(std::move(network)), localRepo_(std::move(storage)), initHandler_(std::move(initHandler)) {}

// Creation is decided under gMutex, so of several concurrent callers one installs its
// repositories. The rest of the start runs after the lock is released, which lets the init handler
// call sharedInstance().
void NXConfigManager::createInstance(std::unique_ptr<NXConfigRepo> network, std::unique_ptr<NXConfigRepo> storage,
                                     std::function<void()> initHandler) {
  std::shared_ptr<NXConfigManager> manager;
  {
    MutexLock lock(gMutex);
    if (!gManager) {
      gManager = std::make_shared<NXConfigManager>(std::move(network), std::move(storage), std::move(initHandler));
      manager = gManager;
    }
  }
  // An empty pointer means that another manager was there already. initHandler is moved from only
  // in the creating branch, so it is still whole here.
  if (!manager) {
    if (initHandler) initHandler();
    return;
  }
  manager->fetchConfigFromRepoStorage();
}

void NXConfigManager::createInstance(std::function<void()> initHandler) {
  createInstance(std::make_unique<NXConfigRepoNetwork>(), std::make_unique<NXConfigRepoStorage>(),
                 std::move(initHandler));
}

std::shared_ptr<NXConfigManager> NXConfigManager::sharedInstance() {
  MutexLock lock(gMutex);
  return gManager;
}

// Drops only the global reference: whoever holds the shared pointer keeps a working manager, and
// the next createInstance builds a new one.
void NXConfigManager::resetSharedInstance() {
  MutexLock lock(gMutex);
  gManager.reset();
}

NXConfigModel NXConfigManager::getConfig() const {
  MutexLock lock(mutex_);
  return configModel_;
}

void NXConfigManager::fetchConfigFromRepoStorage() {
  std::optional<NXConfigModel> stored;
  // The callback writes to a local by reference, so the stored repository must answer before
  // fetchConfig returns. One that answered later would write to a dead variable.
  if (localRepo_) localRepo_->fetchConfig([&stored](std::optional<NXConfigModel> m) { stored = m; });
  {
    MutexLock lock(mutex_);
    configModel_ = stored.value_or(NXConfigModel::defaultConfigModel());
  }
  // Runs after the model is set, so that getConfig() inside the handler gives the stored values,
  // and before the network fetch is started.
  if (initHandler_) initHandler_();
  fetchConfigFromRepoNetwork();
}

void NXConfigManager::fetchConfigFromRepoNetwork() {
  if (!remoteRepo_) return;
  bool expected = false;
  // The exchange lets one caller through. Only networkAnswered clears the flag, so a repository
  // has to call its completion even on failure, or no later fetch would start.
  if (!fetching_.compare_exchange_strong(expected, true)) return;
  // A weak reference keeps a long retry sequence from holding the manager alive; an answer that
  // comes after its end is dropped and not stored. It needs a manager owned by a shared_ptr.
  std::weak_ptr<NXConfigManager> self = weak_from_this();
  remoteRepo_->fetchConfig([self](std::optional<NXConfigModel> model) {
    if (std::shared_ptr<NXConfigManager> manager = self.lock()) manager->networkAnswered(model);
  });
}

void NXConfigManager::networkAnswered(std::optional<NXConfigModel> model) {
  // The strong pointers keep the handlers alive through the calls below, which run on this copy
  // without mutex_, so a handler may register, unregister or read the model.
  const std::vector<std::shared_ptr<NXConfigUpdateHandler>> handlers = liveHandlers();
  if (!model) {
    NUVARI_LOG(Warn, "the remote configuration could not be fetched; the stored one stays in use");
    configFetchError_.store(true);
    fetching_.store(false);
    for (const auto& handler : handlers) handler->didGetError();
    return;
  }
  if (localRepo_) localRepo_->saveConfig(*model);
  bool changed = false;
  {
    MutexLock lock(mutex_);
    // Compared before the overwrite. With both switches off in use, a fetched "aggregate on" gives
    // true; the same answer next time gives false.
    changed = !(*model == configModel_);
    configModel_ = *model;
  }
  NUVARI_LOG(Info, "remote configuration fetched", changed ? " (changed)" : " (unchanged)",
             ": aggregate ad revenue ", model->aggregateAdmonEvents ? "on" : "off");
  // Stored before configSynced_, so a registration that sees the synced flag also finds the
  // matching changed flag. fetching_ is cleared before the handlers run, so one of them may start
  // the next fetch.
  configChanged_.store(changed);
  configFetchError_.store(false);
  configSynced_.store(true);
  fetching_.store(false);
  for (const auto& handler : handlers) handler->didUpdateConfig(changed, *model);
}

void NXConfigManager::registerConfigUpdateHandler(const std::shared_ptr<NXConfigUpdateHandler>& handler) {
  if (!handler) return;
  // The error is tested first because configSynced_ stays true after a later failure.
  if (configFetchError_.load()) {
    handler->didGetError();
  } else if (configSynced_.load()) {
    handler->didUpdateConfig(configChanged_.load(), getConfig());
  }
  MutexLock lock(mutex_);
  // Duplicates are not filtered: a handler added twice hears each answer twice.
  updateHandlers_.push_back(handler);
}

void NXConfigManager::unregisterConfigUpdateHandler(const std::shared_ptr<NXConfigUpdateHandler>& handler) {
  MutexLock lock(mutex_);
  // Removes every entry of this handler, and expired ones on the way; a null handler removes just
  // the expired ones.
  std::erase_if(updateHandlers_, [&](const std::weak_ptr<NXConfigUpdateHandler>& h) {
    std::shared_ptr<NXConfigUpdateHandler> live = h.lock();
    return !live || live == handler;
  });
}

std::vector<std::shared_ptr<NXConfigUpdateHandler>> NXConfigManager::liveHandlers() {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<NXConfigUpdateHandler>> out;
  std::erase_if(updateHandlers_, [&](const std::weak_ptr<NXConfigUpdateHandler>& h) {
    std::shared_ptr<NXConfigUpdateHandler> live = h.lock();
    if (!live) return true;
    out.push_back(std::move(live));
    return false;
  });
  return out;
}

}  // namespace nuvari
