// The device identity of the library: the canonical device key and the other
// keys the service linked to this device, the resolve walk that establishes
// them, the session-start request, and the deferred-deep-link state.
// All operations are class-level and safe from any thread; the state lives in
// one process-wide object (resetForTesting() drops it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "identity/zp_device_key.h"
#include "nuvari/value.h"

namespace nuvari {

// What the session-start request takes from a session record.
struct SessionStartRecord {
  std::string appVersion;
  double timestamp = 0;  // unix seconds when the record was made; lag = now - timestamp
  std::string sessionId;
  std::optional<int64_t> eventIndex;
  std::optional<int64_t> retryCount;
  Map payload;  // "global_properties", "data_sharing_options", revenue totals
  std::optional<std::string> nuvariLink;  // the deep link that opened the app
};

class ZpID {
 public:
  using DeferredDeepLinkHandler = std::function<void(std::optional<std::string>)>;

  // --- Identity gate -------------------------------------------------------

  // True when the held API key and secret equal the given ones and the
  // canonical key is complete; otherwise holds the given pair and returns
  // false (the caller then runs loadDeviceKeys()). Does not block.
  static bool initKey(const std::string& key, const std::string& secret);
  // True when initKey would return true now; changes nothing.
  static bool isKeyEstablished(const std::string& key, const std::string& secret);
  // Establishes the canonical key: from the "ndid" preference, the device
  // key table, or a new random key, confirmed through the resolve walk.
  // Returns false when the database cannot be had, no resolve answer came
  // back or no complete canonical key results. Blocks for network requests;
  // concurrent runs are serialised.
  static bool loadDeviceKeys();
  // Walks a resolve (or start) answer, following "desired" keys the service
  // links elsewhere (at most 20 answers); on completion makes the answer's
  // key canonical and rewrites the device key table. Blocks for network.
  static void resolveHelper(const Value& response);

  // The resolve cache file ("<caches>/devicekeys"): nullopt when absent,
  // unreadable or used 25 times. storeDictionary() writes it atomically with
  // "startCount" incremented; a null map is not written.
  static std::optional<Map> loadDictionary();
  static void storeDictionary(const Map* dictionary);

  // The canonical key's unique id / key space; nullopt unless an API key
  // and a secret are held and the key has the field.
  static std::optional<std::string> uniqueId();
  static std::optional<std::string> keySpace();
  // The canonical key itself (same condition as uniqueId()).
  static std::optional<ZpDeviceKey> canonicalKey();
  // The other (non-canonical) keys; empty unless key and secret are held.
  static ZpDeviceKeySet deviceKeys();
  // Sets the canonical key's unique id (creates an empty key when none).
  static void setUniqueId(const std::string& uniqueId);
  static void setZpApiKey(const std::string& key);
  static void setZpSecret(const std::string& secret);
  static std::optional<std::string> zpApiKey();
  static std::optional<std::string> zpSecret();

  // --- Session start -------------------------------------------------------

  // Sends the session start (after the identity gate passed) and handles
  // the answer: re-keying with one repeat, "first_time" pause of 5 s.
  // Returns the answer map, or nullopt when none came back. The first-install
  // mark is cleared only once an answer came back, so a start that got none
  // is sent again as the first install. Blocks.
  static std::optional<Value> startSession(const SessionStartRecord& record, const std::string& key,
                                           const std::string& secret);
  // Builds, sends and processes one start request ("is" "true" with the
  // first-install facts while the mark is not cleared). nullopt when no
  // answer.
  static std::optional<Value> startHelper(const SessionStartRecord& record, const std::string& key,
                                          const std::string& secret);
  // Holds the push token for this process; a non-empty one is also stored.
  static void setDeviceToken(std::string token);

  // --- Resolve request -----------------------------------------------------

  // The service's answer for one key: from the "ndid" preference (no
  // request), from the resolve cache, or from a resolve request. nullopt
  // for an incomplete key, no API key or no usable answer. Blocks.
  static std::optional<Value> resolveDeviceKey(const ZpDeviceKey& key);

  // --- Deferred deep link --------------------------------------------------

  // Registers the handler (an empty function unregisters), replacing any
  // earlier one. It is called at most once, with the link or nullopt.
  static void ddlHandler(DeferredDeepLinkHandler handler);
  // Sets the timeout when `seconds` >= 5; returns the timeout in force.
  static int32_t setDDLTimeout(int32_t seconds);
  static int32_t ddlTimeout();
  // The launch URL's query text and its "referrer" value (or nullopt).
  static void dlExtra(std::optional<std::string> extra);
  static void dlReferrer(std::optional<std::string> referrer);
  // The clipboard text captured at the first launch (or nullopt).
  static void setPasteboardData(std::optional<std::string> text);

  // Drops all identity and deferred-deep-link state (tests only).
  static void resetForTesting();
};

}  // namespace nuvari
