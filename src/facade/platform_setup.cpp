/*
 * Installs a Linux platform built from the host's settings and passes the app's background and
 * foreground changes on to the library. Setup has to come before the first session and refuses
 * afterwards. It checks custom addresses first, then installs the platform, has the facade
 * subscribe to its life cycle and sets the link defaults.
 */
#include "nuvari/platform_setup.h"

#include <string_view>

#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "links/links_utils.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"

namespace nuvari {

namespace {
// The strict size test refuses the bare suffix and keeps the subtraction from wrapping on shorter
// text.
bool isApiBase(std::string_view url) {
  constexpr std::string_view kSuffix = "/api/v1/";
  return url.size() > kSuffix.size() && url.substr(url.size() - kSuffix.size()) == kSuffix;
}
}  // namespace

bool NuvariPlatform::setup(const NuvariPlatformSettings& settings) {
  if (SessionContext::shared().sessionStart().has_value()) return false;
  const bool customBases = !settings.apiBaseUrl.empty() || !settings.alternateApiBaseUrl.empty();
  if (customBases) {
    // A single address given serves as both main and alternate.
    const std::string& main = settings.apiBaseUrl.empty() ? settings.alternateApiBaseUrl : settings.apiBaseUrl;
    const std::string& alternate =
        settings.alternateApiBaseUrl.empty() ? settings.apiBaseUrl : settings.alternateApiBaseUrl;
    // Both refusals come before the install, so they leave the current platform in place.
    if (!isApiBase(main) || !isApiBase(alternate)) return false;
    if (!setApiBaseUrls(main, alternate)) return false;
  }
  platform::LinuxSettings linuxSettings;
  linuxSettings.dataRoot = settings.dataRoot;
  linuxSettings.bundleId = settings.bundleId;
  linuxSettings.infoPlistPath = settings.infoPlistPath;
  linuxSettings.caBundle = settings.caBundle;
  // Zero or a negative scale falls back to 1.0.
  linuxSettings.timeScale = settings.timeScale > 0 ? settings.timeScale : 1.0;
  // The replaced platform is kept, and like the installed one never
  // destroyed at exit: nothing of the library was using it yet, but a default
  // one may have been built by an early read.
  static auto* replaced = new std::unique_ptr<platform::Platform>();
  *replaced = platform::install(platform::makeLinuxPlatform(linuxSettings));
  NuvariInternal::platformChanged();
  NuvariLinksUtils::instance().setPlatformDefaults(settings.shortLinkHost, settings.espDomains);
  return true;
}

void NuvariPlatform::appDidEnterBackground() {
  platform::current().lifecycle->post(platform::LifecycleEvent::DidEnterBackground);
}

void NuvariPlatform::appDidBecomeActive() {
  platform::current().lifecycle->post(platform::LifecycleEvent::DidBecomeActive);
}

}  // namespace nuvari
