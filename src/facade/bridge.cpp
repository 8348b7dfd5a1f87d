// The web-view bridge: pages in the app's web view report events, revenue
// and the custom user id by navigating to "nuvari:" URLs; each is carried out
// through the facade's ordinary operations and answered with a short script.
#include <string>

#include "facade/bridge_url.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"

namespace nuvari {

namespace {

std::string replyScript() {
  std::string script = "Nuvari.version='";
  script += Nuvari::version();
  script += "';Nuvari.triggerActive=false;Nuvari.sessionStarted=";
  script += Nuvari::sessionStarted() ? "true" : "false";
  script += ";";
  return script;
}

}  // namespace

bool Nuvari::processJSRequestWK(NuvariWebView* webView, std::string_view url) {
  std::optional<facade::BridgeCommand> command = facade::parseBridgeUrl(url);
  if (!command) return false;
  NuvariInternal::ensureInitialized();
  using Kind = facade::BridgeCommand::Kind;
  switch (command->kind) {
    case Kind::Event:
      if (command->arguments) {
        event(command->name, *command->arguments);
      } else {
        event(command->name);
      }
      break;
    case Kind::Revenue:
      if (command->amount && *command->amount >= 0) revenue(command->name, *command->amount);
      break;
    case Kind::SetCustomUserId:
      setCustomUserId(command->name);
      break;
    case Kind::UnsetCustomUserId:
      unsetCustomUserId();
      break;
    case Kind::Other:
      break;
  }
  if (webView != nullptr) webView->evaluateJavaScript(replyScript());
  return true;
}

}  // namespace nuvari
