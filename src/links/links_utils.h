// Deep links: the link that opened the app, the app's link handler and the
// link settings; recognising the service's links (long, short and e-mail-
// service ones), pulling the deep link and pass-through text out of a link,
// following an e-mail-service link to its target, and presenting each deep
// link to the app's handler. One object per process (instance()); every
// operation is safe from any thread. The app's handler always runs on the
// platform's background queue, never on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/link_url.h"
#include "nuvari/config.h"
#include "util/mutex.h"

namespace nuvari {

class NuvariLinksUtils {
 public:
  // The service's link host when neither the configuration nor the platform
  // settings name one.
  static constexpr const char* kDefaultShortLinkHost = "nuvari.link";
  // How long resolveESPLink() waits for the redirect, in real seconds.
  static constexpr double kEspResolveWaitSeconds = 2.0;
  // Link texts longer than this (bytes) are no links to the link handling:
  // never presented, followed, held or sent, so that a hostile link cannot
  // make the session start too long for the service to take.
  static constexpr size_t kMaxLinkLength = 4096;
  static bool isTakenLength(std::string_view link) { return link.size() <= kMaxLinkLength; }

  static NuvariLinksUtils& instance();
  // Tests: back to the state of a new process (the object stays).
  static void resetForTesting();

  // Stores the link that opened the app (or none), the handler and the
  // short-link resolve timeout. For a link: its query goes to the deferred-
  // deep-link state (the query text and the "referrer" item), and, unless it
  // is an e-mail-service link (followed at session start), its deep link is
  // presented at once when it has one.
  void setNuvariLink(std::optional<std::string> link, NuvariLinksHandler handler,
                     int64_t shortLinkResolveTimeout);
  std::optional<std::string> getNuvariLink() const;
  void clearNuvariLink();
  int64_t getShortLinkResolveTimeoutSec() const;
  bool isNuvariLinksHandlerDefined() const;

  // Presents the deep link of a link text (no scheme reads as https) when the
  // link is on the service's host or an e-mail-service domain and carries a
  // deep link; anything else is ignored.
  void resolveNuvariLink(const std::optional<std::string>& link);
  // Posts the params to the app's handler on the background queue and
  // returns true; false (and nothing happens) without a handler.
  bool handleDeeplink(const NuvariLinkParams& params);

  // Query look-ups of a link text (no scheme reads as https): "_ios_dl",
  // else "_dl"; "_p". nullopt for text that is no URL or has no such item.
  static std::optional<std::string> extractDeeplink(std::string_view link);
  static std::optional<std::string> extractPassthroughFromLink(std::string_view link);
  static std::optional<std::string> valueForKey(std::string_view name, const links::QueryItems& items);

  // A short link: a link (no scheme reads as https) without a deep link;
  // text that is no URL counts as one.
  static bool isShortLinkFromUrl(std::string_view link);
  // A short link on the service's host or an e-mail-service domain; false
  // for any other text.
  bool isShortLinkFromString(std::string_view text) const;

  bool didAppOpenWithDeepLink() const;
  void appOpenedWithDeepLink();
  void appMovedToBackgound();

  // The e-mail-service domains (none: those of the platform settings).
  void setESPDomains(std::optional<std::vector<std::string>> domains);
  // The host of the link (no scheme reads as https) is one of the e-mail-
  // service domains, compared exactly.
  bool isESPLink(std::string_view link) const;
  // Fetches the link (GET, redirects not followed) and gives the answer's
  // "Location", waiting at most kEspResolveWaitSeconds; nullopt when no
  // answer came in time, the answer had none or the link cannot be fetched.
  // Blocks: never call it on the main queue (the API thread calls it).
  std::optional<std::string> resolveESPLink(std::string_view link) const;

  // The link is on the service's host (no scheme reads as https).
  bool isNuvariLinkDomain(std::string_view link) const;
  // The URL's host ends with the service's link host.
  bool isHostNuvari(const links::LinkUrl& url) const;
  static std::string urlWithHttpsScheme(std::string_view link) { return links::withHttpsScheme(link); }

  // The service's link host in force: the configuration's, else the
  // platform settings', else kDefaultShortLinkHost.
  std::string shortLinkHost() const;
  // The platform settings' link host and e-mail-service domains (empty:
  // none); set once by NuvariPlatform::setup.
  void setPlatformDefaults(std::string shortLinkHost, std::vector<std::string> espDomains);

 private:
  bool isESPUrl(const links::LinkUrl& url) const;

  mutable Mutex mutex_;
  std::optional<std::string> link_ GUARDED_BY(mutex_);
  NuvariLinksHandler handler_ GUARDED_BY(mutex_);
  int64_t shortLinkResolveTimeout_ GUARDED_BY(mutex_) = 10;
  bool openedWithDeepLink_ GUARDED_BY(mutex_) = false;
  std::optional<std::vector<std::string>> espDomains_ GUARDED_BY(mutex_);
  std::string platformShortLinkHost_ GUARDED_BY(mutex_);
  std::vector<std::string> platformEspDomains_ GUARDED_BY(mutex_);
};

// Hands the launch URL's query to the deferred-deep-link state: the query
// text, percent-decoded (none without a query), and the value of its first
// item named "referrer" in any letter case, when there is one.
void holdLaunchUrlQuery(std::string_view link);

}  // namespace nuvari
