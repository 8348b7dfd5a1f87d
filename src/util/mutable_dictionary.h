// A map whose insert ignores empty or "null" keys and values, used to gather
// optional payload fields. One thread uses an object at a time; it has no
// lock of its own.
#pragma once

#include <string_view>

#include "nuvari/value.h"

namespace nuvari {

class NuvariMutableDictionary {
 public:
  NuvariMutableDictionary() = default;

  // Stores `v` under `key` unless the key or the value is empty or null
  // (see ZpUtils::isEmptyOrNull); then nothing changes.
  void setObject(const Value& v, std::string_view key);

  // The wrapped map.
  const Map& dictionary() const { return dictionary_; }
  // Replaces the wrapped map.
  void setDictionary(Map map) { dictionary_ = std::move(map); }

 private:
  Map dictionary_;
};

}  // namespace nuvari
