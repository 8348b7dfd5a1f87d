// The process-wide state behind ZpID, shared by its implementation files
// (keys, resolve, start). Not for use outside src/identity/.
// Locks: `run` (recursive) serialises whole identity runs and guards the
// resolve cache; `keys` guards the held pair and the keys; `held` the values
// taken from the launch; `handler` the deferred-deep-link handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "identity/zp_device_key.h"
#include "identity/zp_id.h"
#include "nuvari/value.h"
#include "util/mutex.h"

namespace nuvari::identity_detail {

struct ZpIDState {
  // Held for a whole loadDeviceKeys run, the resolve walk and every resolve
  // request, so that runs entered from the event and the API thread at
  // once do not interleave. Recursive: the walk and the resolves run inside
  // loadDeviceKeys.
  std::recursive_mutex run;
  std::optional<Map> resolveCache;  // guarded by `run`

  Mutex keys;
  std::optional<std::string> apiKey GUARDED_BY(keys);
  std::optional<std::string> secret GUARDED_BY(keys);
  std::optional<ZpDeviceKey> canonical GUARDED_BY(keys);
  ZpDeviceKeySet others GUARDED_BY(keys);

  Mutex held;
  std::optional<std::string> deviceToken GUARDED_BY(held);
  std::optional<std::string> extra GUARDED_BY(held);
  std::optional<std::string> referrer GUARDED_BY(held);
  std::optional<std::string> pasteboard GUARDED_BY(held);
  std::atomic<int32_t> ddlTimeout{60};

  Mutex handler;
  ZpID::DeferredDeepLinkHandler ddlHandler GUARDED_BY(handler);
  // Bumped by resetForTesting so that a timeout scheduled before a reset
  // does nothing afterwards.
  std::atomic<uint64_t> generation{0};
};

// The one state object; lives for the process.
ZpIDState& state();

// Makes `key` canonical (flag set) at once, keeping the other keys.
void makeCanonical(ZpDeviceKey key);

// Takes the registered handler out (unregistering it) and posts a call
// with `link` to the main queue. Does nothing when none is registered.
void fireDeferredDeepLinkHandler(std::optional<std::string> link);

}  // namespace nuvari::identity_detail
