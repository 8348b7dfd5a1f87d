// The facade's link operations: whether a link is one of the service's, and
// referrer short links. Each runs on the caller's thread without blocking;
// the short link's handler runs later on the background queue.
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "links/links_utils.h"
#include "links/referrer_links_service.h"
#include "nuvari/nuvari.h"
#include "requests/nuvari_http_request.h"

namespace nuvari {

namespace {

// Either test is enough. A missing or empty link is answered with false before the link utilities
// are touched, so the overloads below can pass on whatever they extracted without checking it.
bool isServiceLink(const std::optional<std::string>& link) {
  if (!link || link->empty()) return false;
  NuvariLinksUtils& links = NuvariLinksUtils::instance();
  return links.isESPLink(*link) || links.isNuvariLinkDomain(*link);
}

}  // namespace

bool Nuvari::isNuvariLink(const std::string& url) { return isServiceLink(url); }

bool Nuvari::isNuvariLink(const NuvariUserActivity& activity) {
  return isServiceLink(getLinkFromUserActivity(&activity));
}

// Launch options that hold no link give an empty optional, which isServiceLink() answers with
// false.
bool Nuvari::isNuvariLink(const Map& launchOptions) {
  return isServiceLink(getLinkFromLaunchOptions(launchOptions));
}

// Same as the longer form, with no passthrough parameters.
void Nuvari::createReferrerShortLink(const std::string& baseLink,
                                     const std::optional<std::string>& referrerName,
                                     const std::optional<std::string>& referrerId,
                                     NuvariShortLinkHandler handler) {
  createReferrerShortLink(baseLink, referrerName, referrerId, std::nullopt, std::move(handler));
}

void Nuvari::createReferrerShortLink(const std::string& baseLink,
                                     const std::optional<std::string>& referrerName,
                                     const std::optional<std::string>& referrerId,
                                     const std::optional<Map>& passthroughParams,
                                     NuvariShortLinkHandler handler) {
  NuvariInternal::ensureInitialized();
  using Service = NXReferrerLinksService;
  std::optional<std::string> longLink;
  // The long link is built only from arguments that passed validation, so an empty longLink below
  // also stands for a refused request.
  if (Service::validateRequest(baseLink, referrerName, referrerId, passthroughParams)) {
    longLink = Service::unifyParamsToUrl(baseLink, referrerName, referrerId, passthroughParams);
  }
  if (!longLink) {
    // Failures go to the handler and not to the caller, who gets no return value. Each path
    // through this function moves the handler exactly once and then ends; a new early exit must
    // complete it too, or the app would wait for an answer that never comes.
    Service::complete(std::move(handler), std::nullopt, Service::error(Service::kInvalidArguments));
    return;
  }
  // Key and secret are read as one shared object, so they belong together even if another thread
  // starts a session with other credentials meanwhile.
  const std::shared_ptr<const ApiCredentials> credentials = SessionContext::shared().credentials();
  if (credentials->apiKey.empty() || credentials->apiSecret.empty()) {
    // Nothing to sign with before the library started.
    Service::complete(std::move(handler), std::nullopt, Service::error(Service::kRequestFailed));
    return;
  }
  NuvariHttpRequest request(credentials->apiSecret);
  Service::sendReferrerRequest(*longLink, request, credentials->apiKey, credentials->apiSecret,
                               std::move(handler));
}

}  // namespace nuvari
