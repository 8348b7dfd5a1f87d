// The session saved when the app moves to the background, so that a
// relaunch within the session timeout continues it instead of starting a
// new one. Kept in the preference store ("lastSessionId",
// "lastSessionTimeStamp"); safe from any thread (the store serialises).
#pragma once

#include <memory>
#include <string>

namespace nuvari {
class ZPSession;
}

namespace nuvari::ZpUtils {

// Writes the session's timestamp and id. A null session writes 0.0 and
// removes the id, so that nothing can be continued. Does not block beyond
// the store's own write.
void saveCurrentSession(const ZPSession* session);

// The saved session as a new record for `key`/`secret` (its id becomes the
// current session id), or null when no usable session was saved (no id, or
// a timestamp of 0.0).
std::shared_ptr<ZPSession> getSavedSession(const std::string& key, const std::string& secret);

}  // namespace nuvari::ZpUtils
