#include "links/links_utils.h"

#include <memory>

namespace nuvari {

namespace {
Mutex gInstanceMutex;
std::unique_ptr<NuvariLinksUtils> gInstance;
}  // namespace

NuvariLinksUtils& NuvariLinksUtils::instance() {
  MutexLock lock(gInstanceMutex);
  if (!gInstance) gInstance = std::make_unique<NuvariLinksUtils>();
  return *gInstance;
}

void NuvariLinksUtils::resetForTesting() {
  MutexLock lock(gInstanceMutex);
  // Reset in place: callers may hold the reference.
  if (!gInstance) return;
  MutexLock inner(gInstance->mutex_);
  gInstance->link_.reset();
  gInstance->handler_ = nullptr;
  gInstance->shortLinkResolveTimeout_ = 10;
  gInstance->openedWithDeepLink_ = false;
  gInstance->espDomains_.clear();
}

void NuvariLinksUtils::setNuvariLink(std::optional<std::string> link,
                                     NuvariLinksHandler handler,
                                     int64_t shortLinkResolveTimeout) {
  MutexLock lock(mutex_);
  link_ = std::move(link);
  handler_ = std::move(handler);
  shortLinkResolveTimeout_ = shortLinkResolveTimeout;
}

std::optional<std::string> NuvariLinksUtils::getNuvariLink() const {
  MutexLock lock(mutex_);
  return link_;
}

void NuvariLinksUtils::clearNuvariLink() {
  MutexLock lock(mutex_);
  link_.reset();
}

bool NuvariLinksUtils::didAppOpenWithDeepLink() const {
  MutexLock lock(mutex_);
  return openedWithDeepLink_;
}

void NuvariLinksUtils::appOpenedWithDeepLink() {
  MutexLock lock(mutex_);
  openedWithDeepLink_ = true;
}

void NuvariLinksUtils::appMovedToBackgound() {
  MutexLock lock(mutex_);
  openedWithDeepLink_ = false;
}

bool NuvariLinksUtils::isNuvariLinksHandlerDefined() const {
  MutexLock lock(mutex_);
  return static_cast<bool>(handler_);
}

int64_t NuvariLinksUtils::getShortLinkResolveTimeoutSec() const {
  MutexLock lock(mutex_);
  return shortLinkResolveTimeout_;
}

void NuvariLinksUtils::setESPDomains(std::vector<std::string> domains) {
  MutexLock lock(mutex_);
  espDomains_ = std::move(domains);
}

// Link recognition comes with deep-link handling; until then no link is one
// of the service's.
bool NuvariLinksUtils::isNuvariLinkDomain(const std::string&) const { return false; }
bool NuvariLinksUtils::isESPLink(const std::string&) const { return false; }
bool NuvariLinksUtils::isShortLinkFromString(const std::string&) const { return false; }
std::optional<std::string> NuvariLinksUtils::resolveESPLink(const std::string&) const { return std::nullopt; }
void NuvariLinksUtils::resolveNuvariLink(const std::string&) {}

bool NuvariLinksUtils::handleDeeplink(const NuvariLinkParams& params) {
  NuvariLinksHandler handler;
  {
    MutexLock lock(mutex_);
    handler = handler_;
  }
  if (!handler) return false;
  handler(params);
  return true;
}

}  // namespace nuvari
