// A device key: the kind of identifier (key space) and the identifier within
// it (unique id) by which the service knows the device, with the signature
// the service issued for it and whether it is the canonical key.
// A plain value type: copy it freely; one object is not shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "nuvari/value.h"

namespace nuvari {

class ZpDeviceKey {
 public:
  ZpDeviceKey() = default;
  ZpDeviceKey(std::string keySpace, std::string uniqueId);

  // An empty key (no key space, no unique id).
  static ZpDeviceKey deviceKey() { return ZpDeviceKey(); }
  // A new random key in the key space "ZPID" (upper-case UUID text).
  static ZpDeviceKey ZPID();
  // The key a resolve or start answer names: "ndid" when the answer has a
  // non-null "ndid" (then "k"/"u" are ignored), else "k"/"u"; "signature"
  // from "csign". nullopt unless both key space and unique id are set.
  static std::optional<ZpDeviceKey> deviceKeyFromResolve(const Value& response);
  // One entry of a "known" list: key space "k", unique id "v".
  static std::optional<ZpDeviceKey> deviceKeyFromKnown(const Value& entry);
  // The map form ("keySpace", "uniqueId", "signature") as toMap() writes it.
  static std::optional<ZpDeviceKey> deviceKeyFromDictionary(const Value& map);
  // The API key and secret held by the identity state (ZpID).
  static std::optional<std::string> zpApiKey();
  static std::optional<std::string> zpSecret();

  const std::optional<std::string>& keySpace() const { return keySpace_; }
  const std::optional<std::string>& uniqueId() const { return uniqueId_; }
  const std::optional<std::string>& signature() const { return signature_; }
  bool canonical() const { return canonical_.value_or(false); }

  // The setters ignore nullopt: the entry keeps its old value.
  void setKeySpace(std::optional<std::string> keySpace);
  void setUniqueId(std::optional<std::string> uniqueId);
  void setSignature(std::optional<std::string> signature);
  void setCanonical(bool canonical) { canonical_ = canonical; }

  // Both key space and unique id are set.
  bool complete() const { return keySpace_.has_value() && uniqueId_.has_value(); }

  // Any entry by name ("keySpace", "uniqueId", "signature", "canonical" as
  // 0/1); nullopt when absent or unknown.
  std::optional<Value> objectForKey(std::string_view name) const;
  // The map form: only the entries that are set.
  Map toMap() const;
  // Readable text of the map form (for logs and test messages).
  std::string description() const;

  // Equal when key space and unique id are equal as text; the signature
  // and the canonical flag take no part.
  bool operator==(const ZpDeviceKey& other) const {
    return keySpace_ == other.keySpace_ && uniqueId_ == other.uniqueId_;
  }
  // Hash of the key space directly followed by the unique id.
  size_t hash() const;

 private:
  std::optional<std::string> keySpace_;
  std::optional<std::string> uniqueId_;
  std::optional<std::string> signature_;
  std::optional<bool> canonical_;
};

struct ZpDeviceKeyHash {
  size_t operator()(const ZpDeviceKey& k) const { return k.hash(); }
};

using ZpDeviceKeySet = std::unordered_set<ZpDeviceKey, ZpDeviceKeyHash>;

}  // namespace nuvari
