#include "delivery/session_context.h"

#include "delivery/queue.h"
#include "storage/user_defaults_manager.h"

namespace nuvari {

SessionContext::SessionContext() { reset(); }

SessionContext& SessionContext::shared() {
  static SessionContext* const context = new SessionContext();
  return *context;
}

void SessionContext::resetForTesting() { shared().reset(); }

void SessionContext::reset() {
  {
    MutexLock lock(valuesMutex_);
    credentials_ = std::make_shared<const ApiCredentials>();
    currentSession_.reset();
    eventQueue_.reset();
    sessionStart_.reset();
    sessionUuid_.reset();
  }
  batchesEvents_.store(false);
  batchInterval_.store(30);
  sequenceNumber_.store(0);
  allowAutoIAPComplete_.store(false);
}

std::shared_ptr<const ApiCredentials> SessionContext::credentials() const {
  MutexLock lock(valuesMutex_);
  return credentials_;
}

void SessionContext::setCredentials(std::string apiKey, std::string apiSecret) {
  auto next = std::make_shared<const ApiCredentials>(ApiCredentials{std::move(apiKey), std::move(apiSecret)});
  MutexLock lock(valuesMutex_);
  credentials_ = std::move(next);
}

std::shared_ptr<ZPSession> SessionContext::currentSession() const {
  MutexLock lock(valuesMutex_);
  return currentSession_;
}

void SessionContext::setCurrentSession(std::shared_ptr<ZPSession> session) {
  std::shared_ptr<ZPSession> old;
  MutexLock lock(valuesMutex_);
  old = std::move(currentSession_);  // released after the lock, outside it
  currentSession_ = std::move(session);
}

std::shared_ptr<Queue> SessionContext::eventQueue() const {
  MutexLock lock(valuesMutex_);
  return eventQueue_;
}

void SessionContext::setEventQueue(std::shared_ptr<Queue> queue) {
  MutexLock lock(valuesMutex_);
  eventQueue_ = std::move(queue);
}

std::optional<double> SessionContext::sessionStart() const {
  MutexLock lock(valuesMutex_);
  return sessionStart_;
}

void SessionContext::setSessionStart(std::optional<double> unixSeconds) {
  MutexLock lock(valuesMutex_);
  sessionStart_ = unixSeconds;
}

std::optional<std::string> SessionContext::sessionUuid() const {
  MutexLock lock(valuesMutex_);
  return sessionUuid_;
}

void SessionContext::setSessionUuid(std::optional<std::string> uuid) {
  MutexLock lock(valuesMutex_);
  sessionUuid_ = std::move(uuid);
}

int64_t SessionContext::getFirstSessionUnixTime() {
  return NuvariUserDefaultsManager::getInteger("first_session_time");
}

}  // namespace nuvari
