/*
 * Keeps one session as two separate entries in the user defaults, a timestamp and an id, and
 * rebuilds a session record from them only when both are usable.
 */
#include "facade/saved_session.h"

#include "delivery/session_context.h"
#include "requests/zp_session.h"
#include "storage/user_defaults_manager.h"
#include "util/zp_utils_values.h"

namespace nuvari::ZpUtils {

namespace {
constexpr const char* kLastSessionTimeStamp = "lastSessionTimeStamp";
constexpr const char* kLastSessionId = "lastSessionId";
}  // namespace

void saveCurrentSession(const ZPSession* session) {
  if (session == nullptr || !session->sessionId() || session->sessionId()->empty()) {
    NuvariUserDefaultsManager::setDouble(0.0, kLastSessionTimeStamp);
    NuvariUserDefaultsManager::removeObjectForKey(kLastSessionId);
    return;
  }
  NuvariUserDefaultsManager::setDouble(session->timestamp(), kLastSessionTimeStamp);
  NuvariUserDefaultsManager::setObject(Value(*session->sessionId()), kLastSessionId);
}

std::shared_ptr<ZPSession> getSavedSession(const std::string& key, const std::string& secret) {
  const std::optional<Value> id = NuvariUserDefaultsManager::getObject(kLastSessionId);
  // A value of another type counts as no session, just like an empty string.
  if (!id || !id->isString() || isEmptyOrNull(std::string_view(*id->string()))) return nullptr;
  const double timestamp = NuvariUserDefaultsManager::getDouble(kLastSessionTimeStamp);
  if (timestamp == 0.0) return nullptr;
  // Key and secret come from the caller, as neither is stored with the session.
  auto session = std::make_shared<ZPSession>(key, secret);
  session->setTimestamp(timestamp);
  session->setSessionId(*id->string());
  // Nuvari::sessionID() reads the id from the shared context, so the record alone would not bring
  // the old id back.
  SessionContext::shared().setSessionUuid(*id->string());
  return session;
}

}  // namespace nuvari::ZpUtils
