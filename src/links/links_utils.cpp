/*
 * Keeps the link that opened the app, the app's handler and the link settings in one process-wide
 * object, and routes deep links to that handler. A link that is set first has its query handed to
 * ZpID; then, unless its host is an e-mail-service domain, its deep link is looked up and posted
 * to the background queue. The fields share mutex_, which is held just long enough to copy or
 * change them and not while a link is parsed or fetched or the handler is called.
 */
#include "links/links_utils.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "identity/zp_id.h"
#include "platform/platform.h"
#include "storage/zp_utils_prefs.h"

namespace nuvari {

namespace {

Mutex gInstanceMutex;
// Never destroyed: library threads may use it while exit handlers run.
std::unique_ptr<NuvariLinksUtils>& gInstance = *new std::unique_ptr<NuvariLinksUtils>();

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An item without "=" has no value and falls through, but an empty value does not: "_ios_dl&_dl=x"
// gives "x", while "_ios_dl=&_dl=x" gives the empty text.
std::optional<std::string> deeplinkOf(const links::QueryItems& items) {
  if (std::optional<std::string> ios = NuvariLinksUtils::valueForKey("_ios_dl", items)) return ios;
  return NuvariLinksUtils::valueForKey("_dl", items);
}

}  // namespace

// The lock covers creation by whichever thread comes first. The object is not replaced afterwards,
// so the returned reference stays valid without it.
NuvariLinksUtils& NuvariLinksUtils::instance() {
  MutexLock lock(gInstanceMutex);
  if (!gInstance) gInstance = std::make_unique<NuvariLinksUtils>();
  return *gInstance;
}

void NuvariLinksUtils::resetForTesting() {
  NuvariLinksUtils& links = instance();
  // Takes the old handler so that it is destroyed after the lock is released; what it captured may
  // run code of its own when it goes.
  NuvariLinksHandler old;
  {
    MutexLock inner(links.mutex_);
    links.link_.reset();
    old = std::move(links.handler_);
    // A moved-from handler need not be empty, so it is cleared explicitly;
    // isNuvariLinksHandlerDefined depends on that.
    links.handler_ = nullptr;
    links.shortLinkResolveTimeout_ = 10;
    links.openedWithDeepLink_ = false;
    links.espDomains_.reset();
    links.platformShortLinkHost_.clear();
    links.platformEspDomains_.clear();
  }
}

// ---------------------------------------------------------------------------
// The link that opened the app
// ---------------------------------------------------------------------------

void NuvariLinksUtils::setNuvariLink(std::optional<std::string> link, NuvariLinksHandler handler,
                                     int64_t shortLinkResolveTimeout) {
  // Outlives the locked block, so the replaced handler is destroyed without mutex_ held.
  NuvariLinksHandler old;
  {
    MutexLock lock(mutex_);
    // Copied, not moved, because link is still read after the lock is released.
    link_ = link;
    old = std::move(handler_);
    handler_ = std::move(handler);
    shortLinkResolveTimeout_ = shortLinkResolveTimeout;
  }
  // The handler, the timeout and the cleared link are already stored here; a call without a link
  // skips just the steps that need one.
  if (!link) return;
  // Runs for a link on any host and before presenting, so the query is handed over even when the
  // link is not the service's or has no deep link.
  holdLaunchUrlQuery(*link);
  // An e-mail-service link is followed at session start, off this thread.
  if (!isESPLink(*link)) resolveNuvariLink(link);
}

std::optional<std::string> NuvariLinksUtils::getNuvariLink() const {
  MutexLock lock(mutex_);
  return link_;
}

void NuvariLinksUtils::clearNuvariLink() {
  MutexLock lock(mutex_);
  link_.reset();
}

int64_t NuvariLinksUtils::getShortLinkResolveTimeoutSec() const {
  MutexLock lock(mutex_);
  return shortLinkResolveTimeout_;
}

bool NuvariLinksUtils::isNuvariLinksHandlerDefined() const {
  MutexLock lock(mutex_);
  return static_cast<bool>(handler_);
}

void holdLaunchUrlQuery(std::string_view link) {
  if (!NuvariLinksUtils::isTakenLength(link)) return;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  const bool hasQuery = url && url->query;
  // Called without a query too, passing nullopt, whereas dlReferrer is called just when an item is
  // found. For "?a=1&Referrer=x%20y" this hands over "a=1&Referrer=x y", and the loop below then
  // hands over "x y".
  ZpID::dlExtra(hasQuery ? std::optional<std::string>(links::percentDecode(*url->query)) : std::nullopt);
  if (!hasQuery) return;
  // Splits the raw query again, not the decoded text above, in which an escaped "&" would look
  // like a separator.
  for (const links::QueryItem& item : links::queryItems(*url)) {
    if (links::toLower(item.first) == "referrer") {
      ZpID::dlReferrer(item.second);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Presenting
// ---------------------------------------------------------------------------

void NuvariLinksUtils::resolveNuvariLink(const std::optional<std::string>& link) {
  if (!link || !isTakenLength(*link)) return;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(*link);
  if (!url || (!isESPUrl(*url) && !isHostNuvari(*url))) return;
  const links::QueryItems items = links::queryItems(*url);
  std::optional<std::string> deeplink = deeplinkOf(items);
  if (!deeplink) return;
  handleDeeplink(NuvariLinkParams(std::move(deeplink), valueForKey("_p", items), false, url->text));
}

bool NuvariLinksUtils::handleDeeplink(const NuvariLinkParams& params) {
  NuvariLinksHandler handler;
  {
    MutexLock lock(mutex_);
    // Copied under the lock and called without it, so the handler may call back into this object.
    // A call already posted keeps its own copies of handler and params and is not affected when
    // setNuvariLink replaces the handler.
    handler = handler_;
  }
  if (!handler) return false;
  platform::current().dispatch->background().async(
      [handler = std::move(handler), params]() { handler(params); });
  return true;
}

// ---------------------------------------------------------------------------
// Query look-ups and short links
// ---------------------------------------------------------------------------

std::optional<std::string> NuvariLinksUtils::extractDeeplink(std::string_view link) {
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  if (!url) return std::nullopt;
  return deeplinkOf(links::queryItems(*url));
}

std::optional<std::string> NuvariLinksUtils::extractPassthroughFromLink(std::string_view link) {
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  if (!url) return std::nullopt;
  return valueForKey("_p", links::queryItems(*url));
}

std::optional<std::string> NuvariLinksUtils::valueForKey(std::string_view name,
                                                         const links::QueryItems& items) {
  return links::valueForKey(name, items);
}

bool NuvariLinksUtils::isShortLinkFromUrl(std::string_view link) {
  // Text without a scheme has the same query as with https in front of it.
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  // The host is not looked at, unlike in isShortLinkFromString: "example.com/a" counts as short,
  // "example.com/a?_dl=x" does not.
  return !url || !deeplinkOf(links::queryItems(*url));
}

bool NuvariLinksUtils::isShortLinkFromString(std::string_view text) const {
  if (!isTakenLength(text)) return false;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(text);
  if (!url || (!isESPUrl(*url) && !isHostNuvari(*url))) return false;
  return !deeplinkOf(links::queryItems(*url));
}

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------

bool NuvariLinksUtils::didAppOpenWithDeepLink() const {
  MutexLock lock(mutex_);
  return openedWithDeepLink_;
}

void NuvariLinksUtils::appOpenedWithDeepLink() {
  MutexLock lock(mutex_);
  openedWithDeepLink_ = true;
}

// Ends what appOpenedWithDeepLink began; reading the mark does not clear it.
void NuvariLinksUtils::appMovedToBackgound() {
  MutexLock lock(mutex_);
  openedWithDeepLink_ = false;
}

// ---------------------------------------------------------------------------
// E-mail-service links
// ---------------------------------------------------------------------------

void NuvariLinksUtils::setESPDomains(std::optional<std::vector<std::string>> domains) {
  MutexLock lock(mutex_);
  espDomains_ = std::move(domains);
}

bool NuvariLinksUtils::isESPUrl(const links::LinkUrl& url) const {
  if (url.host.empty()) return false;
  MutexLock lock(mutex_);
  // A list that was set wins even when it is empty, and then no host matches. Just nullopt brings
  // back the platform's list.
  const std::vector<std::string>& domains = espDomains_ ? *espDomains_ : platformEspDomains_;
  return std::find(domains.begin(), domains.end(), url.host) != domains.end();
}

bool NuvariLinksUtils::isESPLink(std::string_view link) const {
  if (!isTakenLength(link)) return false;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  return url && isESPUrl(*url);
}

std::optional<std::string> NuvariLinksUtils::resolveESPLink(std::string_view link) const {
  if (!isTakenLength(link)) return std::nullopt;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  platform::Platform& p = platform::current();
  if (!url || p.http == nullptr) return std::nullopt;

  // Shared with the transport's completion, which may come after the wait
  // gave up.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::optional<std::string> location;
  };
  // Owned by both this call and the completion, so an answer that comes after the return still
  // writes to live memory.
  auto pending = std::make_shared<Pending>();
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url->text;
  // The redirect is itself the answer wanted here; following it would give the target's response
  // in place of the "Location" header.
  request.followRedirects = false;
  p.http->sendAsync(std::move(request), [pending](platform::HttpResult result) {
    std::optional<std::string> location;
    // A failed exchange has no response and leaves location empty, but still completes, so the
    // waiter returns at once and does not sit out the full wait.
    if (result.response) location = result.response->header("Location");
    {
      // Both fields change under the mutex, so a waiter that sees completed also sees the location
      // that belongs to it.
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->location = std::move(location);
      pending->completed = true;
    }
    pending->done.notify_all();
  });
  // A bound on a network exchange, so real time: a platform clock that runs
  // faster (tests, the host) does not make the network any faster.
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  pending->done.wait_for(lock, std::chrono::duration<double>(kEspResolveWaitSeconds),
                         [&] { return pending->completed; });
  // The lock is still held, so a late completion cannot change location during the check and the
  // copy. The target must keep to the same length limit as the link.
  if (!pending->completed || !pending->location || !isTakenLength(*pending->location)) return std::nullopt;
  return pending->location;
}

// ---------------------------------------------------------------------------
// The service's host
// ---------------------------------------------------------------------------

bool NuvariLinksUtils::isNuvariLinkDomain(std::string_view link) const {
  if (!isTakenLength(link)) return false;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(link);
  return url && isHostNuvari(*url);
}

bool NuvariLinksUtils::isHostNuvari(const links::LinkUrl& url) const {
  if (url.host.empty()) return false;
  return endsWith(url.host, shortLinkHost());
}

std::string NuvariLinksUtils::shortLinkHost() const {
  if (std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig()) {
    // An empty configured host counts as none, because isHostNuvari compares endings and an empty
    // ending would match every host.
    if (std::optional<std::string> host = config->shortLinkHost(); host && !host->empty()) return *host;
  }
  MutexLock lock(mutex_);
  return platformShortLinkHost_.empty() ? std::string(kDefaultShortLinkHost) : platformShortLinkHost_;
}

// Kept apart from the values set by the app or the configuration, which come first; these apply
// again once those are absent.
void NuvariLinksUtils::setPlatformDefaults(std::string shortLinkHost, std::vector<std::string> espDomains) {
  MutexLock lock(mutex_);
  platformShortLinkHost_ = std::move(shortLinkHost);
  platformEspDomains_ = std::move(espDomains);
}

}  // namespace nuvari
