/*
 * Holds the process-wide session values in one object that is built on first use. The pointer and
 * optional fields sit behind valuesMutex_: getters copy a field out under a reader lock, and
 * setters replace it under a writer lock. A caller therefore keeps a usable reference even if the
 * value is replaced a moment later. The batch settings, the sequence counter and the purchase
 * switch are atomics outside that lock.
 */
#include "delivery/session_context.h"

#include "delivery/event_intake.h"
#include "delivery/queue.h"
#include "requests/zp_session.h"
#include "storage/user_defaults_manager.h"

namespace nuvari {

SessionContext::SessionContext() { reset(); }

SessionContext& SessionContext::shared() {
  // The language makes this initialisation happen once even when several threads arrive together.
  // The object is not deleted, so a thread still running at process exit can go on using it.
  static SessionContext* const context = new SessionContext();
  return *context;
}

void SessionContext::resetForTesting() { shared().reset(); }

void SessionContext::reset() {
  std::shared_ptr<EventIntake> oldIntake;  // closed outside the lock
  {
    WriterLock lock(valuesMutex_);
    oldIntake = std::move(intake_);
    credentials_ = std::make_shared<const ApiCredentials>();
    currentSession_.reset();
    eventQueue_.reset();
    sessionStart_.reset();
    sessionUuid_.reset();
  }
  // These atomics are not covered by the lock above, so a concurrent reader may see cleared fields
  // together with old settings.
  batchesEvents_.store(false);
  batchInterval_.store(30);
  sequenceNumber_.store(0);
  allowAutoIAPComplete_.store(false);
}

std::shared_ptr<const ApiCredentials> SessionContext::credentials() const {
  ReaderLock lock(valuesMutex_);
  return credentials_;
}

void SessionContext::setCredentials(std::string apiKey, std::string apiSecret) {
  // Built before the lock to keep the locked part short. Readers holding the previous snapshot
  // keep a matching key and secret.
  auto next = std::make_shared<const ApiCredentials>(ApiCredentials{std::move(apiKey), std::move(apiSecret)});
  WriterLock lock(valuesMutex_);
  credentials_ = std::move(next);
}

std::shared_ptr<ZPSession> SessionContext::currentSession() const {
  ReaderLock lock(valuesMutex_);
  return currentSession_;
}

void SessionContext::setCurrentSession(std::shared_ptr<ZPSession> session) {
  // Declared before the lock because locals are destroyed in reverse order.
  std::shared_ptr<ZPSession> old;
  WriterLock lock(valuesMutex_);
  old = std::move(currentSession_);  // released after the lock, outside it
  currentSession_ = std::move(session);
}

std::shared_ptr<Queue> SessionContext::eventQueue() const {
  ReaderLock lock(valuesMutex_);
  return eventQueue_;
}

void SessionContext::setEventQueue(std::shared_ptr<Queue> queue) {
  WriterLock lock(valuesMutex_);
  eventQueue_ = std::move(queue);
}

std::shared_ptr<EventIntake> SessionContext::intake() const {
  ReaderLock lock(valuesMutex_);
  return intake_;
}

void SessionContext::setIntake(std::shared_ptr<EventIntake> intake) {
  WriterLock lock(valuesMutex_);
  intake_ = std::move(intake);
}

SessionContext::ReportView SessionContext::reportView() const {
  ReportView view;
  ReaderLock lock(valuesMutex_);
  // One reader lock spans all these reads, so no setter can run between them.
  if (currentSession_) {
    view.hasSession = true;
    view.sessionTimestamp = currentSession_->timestamp();
  }
  view.sessionUuid = sessionUuid_;
  // Needs no null check: reset() and setCredentials() both leave an object here.
  view.apiKey = credentials_->apiKey;
  view.apiSecret = credentials_->apiSecret;
  view.intake = intake_;
  if (!intake_) view.eventQueue = eventQueue_;
  return view;
}

std::optional<double> SessionContext::sessionStart() const {
  ReaderLock lock(valuesMutex_);
  return sessionStart_;
}

void SessionContext::setSessionStart(std::optional<double> unixSeconds) {
  WriterLock lock(valuesMutex_);
  sessionStart_ = unixSeconds;
}

std::optional<std::string> SessionContext::sessionUuid() const {
  ReaderLock lock(valuesMutex_);
  return sessionUuid_;
}

void SessionContext::setSessionUuid(std::optional<std::string> uuid) {
  WriterLock lock(valuesMutex_);
  sessionUuid_ = std::move(uuid);
}

int64_t SessionContext::getFirstSessionUnixTime() {
  return NuvariUserDefaultsManager::getInteger("first_session_time");
}

}  // namespace nuvari
