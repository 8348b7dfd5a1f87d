/*
 * Builds device keys from three differently named map layouts and turns a key back into a map, a
 * text or a hash. The readers take text entries leniently and pass them to setters that ignore
 * missing values, then hand the key out only if it passes complete(), so a malformed entry yields
 * nullopt rather than a partly filled key. Map, text and lookup forms show just the fields that
 * are set.
 */
#include "identity/zp_device_key.h"

#include <functional>

#include "identity/zp_id.h"
#include "platform/crypto.h"

namespace nuvari {

namespace {

// Text of a string entry; nullopt for absent, null or non-text values.
std::optional<std::string> textEntry(const Value& map, std::string_view key) {
  const Value* v = map.get(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->string()) return *s;
  return std::nullopt;
}

// The last step of all three readers; a new reader should return through it too, so that callers
// need not check completeness themselves.
std::optional<ZpDeviceKey> completeOrNull(ZpDeviceKey key) {
  if (!key.complete()) return std::nullopt;
  return key;
}

}  // namespace

ZpDeviceKey::ZpDeviceKey(std::string keySpace, std::string uniqueId)
    : keySpace_(std::move(keySpace)), uniqueId_(std::move(uniqueId)) {}

// Makes a new identifier on each call, so a caller that needs a lasting one must keep the returned
// key.
ZpDeviceKey ZpDeviceKey::ZPID() { return ZpDeviceKey("ZPID", platform::newUuid()); }

std::optional<ZpDeviceKey> ZpDeviceKey::deviceKeyFromResolve(const Value& response) {
  if (!response.isMap()) return std::nullopt;
  ZpDeviceKey key;
  const Value* ndid = response.get("ndid");
  // A non-null "ndid" wins over the "k" and "u" pair: with "ndid" "x1", "k" "a" and "u" "b", the
  // key is "ndid" and "x1". A non-text "ndid" still takes this branch and leaves the unique id
  // unset, without falling back to the pair.
  if (ndid != nullptr && !ndid->isNull()) {
    key.setKeySpace(std::string("ndid"));
    key.setUniqueId(textEntry(response, "ndid"));
  } else {
    key.setKeySpace(textEntry(response, "k"));
    key.setUniqueId(textEntry(response, "u"));
  }
  key.setSignature(textEntry(response, "csign"));
  return completeOrNull(std::move(key));
}

std::optional<ZpDeviceKey> ZpDeviceKey::deviceKeyFromKnown(const Value& entry) {
  ZpDeviceKey key;
  key.setKeySpace(textEntry(entry, "k"));
  // Known entries carry the id under "v", where the resolve response uses "u"; no signature is
  // read from them.
  key.setUniqueId(textEntry(entry, "v"));
  return completeOrNull(std::move(key));
}

std::optional<ZpDeviceKey> ZpDeviceKey::deviceKeyFromDictionary(const Value& map) {
  ZpDeviceKey key;
  // These are the names toMap() writes, so the two must change together or saved keys stop
  // loading.
  key.setKeySpace(textEntry(map, "keySpace"));
  key.setUniqueId(textEntry(map, "uniqueId"));
  key.setSignature(textEntry(map, "signature"));
  return completeOrNull(std::move(key));
}

std::optional<std::string> ZpDeviceKey::zpApiKey() { return ZpID::zpApiKey(); }
std::optional<std::string> ZpDeviceKey::zpSecret() { return ZpID::zpSecret(); }

// In all three setters nullopt means "keep what is there", which lets readers pass on missing
// entries unchecked. A field can be replaced this way but not cleared.
void ZpDeviceKey::setKeySpace(std::optional<std::string> keySpace) {
  if (keySpace) keySpace_ = std::move(keySpace);
}
void ZpDeviceKey::setUniqueId(std::optional<std::string> uniqueId) {
  if (uniqueId) uniqueId_ = std::move(uniqueId);
}
void ZpDeviceKey::setSignature(std::optional<std::string> signature) {
  if (signature) signature_ = std::move(signature);
}

std::optional<Value> ZpDeviceKey::objectForKey(std::string_view name) const {
  if (name == "keySpace" && keySpace_) return Value(*keySpace_);
  if (name == "uniqueId" && uniqueId_) return Value(*uniqueId_);
  if (name == "signature" && signature_) return Value(*signature_);
  // The first test asks whether the flag is set, the second what it holds: a flag set to false
  // gives 0, an unset one nullopt, as an unknown name does.
  if (name == "canonical" && canonical_) return Value(*canonical_ ? 1 : 0);
  return std::nullopt;
}

Map ZpDeviceKey::toMap() const {
  Map m;
  if (keySpace_) m.set("keySpace", *keySpace_);
  if (uniqueId_) m.set("uniqueId", *uniqueId_);
  if (signature_) m.set("signature", *signature_);
  if (canonical_) m.set("canonical", *canonical_ ? 1 : 0);
  return m;
}

std::string ZpDeviceKey::description() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : toMap()) {
    if (!first) out += ", ";
    first = false;
    out += k + " = ";
    // Text entries go in as they are and the numeric "canonical" as digits, giving pieces such as
    // "keySpace = ZPID" and "canonical = 1". A key with nothing set gives "{}".
    out += v.isString() ? *v.string() : std::to_string(v.integerValue());
  }
  return out + "}";
}

size_t ZpDeviceKey::hash() const {
  // Signature and canonical flag stay out, so changing them leaves the hash alone. The parts are
  // joined without a separator: "ab" with "c" hashes like "a" with "bc", so equal hashes do not
  // prove equal keys.
  return std::hash<std::string>()(keySpace_.value_or("") + uniqueId_.value_or(""));
}

}  // namespace nuvari
