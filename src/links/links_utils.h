// The link that opened the app and the app's link handler, as far as
// sessions and the session-start request need them today. Recognising the
// service's link domains, short links and e-mail-service links comes with
// deep-link handling; until then no link counts as one of the service's.
// Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nuvari/config.h"
#include "util/mutex.h"

namespace nuvari {

class NuvariLinksUtils {
 public:
  static NuvariLinksUtils& instance();
  static void resetForTesting();

  void setNuvariLink(std::optional<std::string> link,
                     NuvariLinksHandler handler, int64_t shortLinkResolveTimeout);
  std::optional<std::string> getNuvariLink() const;
  void clearNuvariLink();
  bool didAppOpenWithDeepLink() const;
  void appOpenedWithDeepLink();
  void appMovedToBackgound();
  bool isNuvariLinksHandlerDefined() const;
  int64_t getShortLinkResolveTimeoutSec() const;
  void setESPDomains(std::vector<std::string> domains);

  bool isNuvariLinkDomain(const std::string& link) const;
  bool isESPLink(const std::string& link) const;
  bool isShortLinkFromString(const std::string& link) const;
  std::optional<std::string> resolveESPLink(const std::string& link) const;
  void resolveNuvariLink(const std::string& link);
  // Presents a link result to the app's handler; false when nothing handled it.
  bool handleDeeplink(const NuvariLinkParams& params);

 private:
  mutable Mutex mutex_;
  std::optional<std::string> link_ GUARDED_BY(mutex_);
  NuvariLinksHandler handler_ GUARDED_BY(mutex_);
  int64_t shortLinkResolveTimeout_ GUARDED_BY(mutex_) = 10;
  bool openedWithDeepLink_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> espDomains_ GUARDED_BY(mutex_);
};

}  // namespace nuvari
