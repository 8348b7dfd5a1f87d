/*
 * Builds the typed reads on the virtual object(), so a store supplies only the raw lookup and
 * Value does the converting.
 */
#include "platform/key_value_store.h"

namespace nuvari::platform {

bool KeyValueStore::getBool(std::string_view key) {
  auto v = object(key);
  return v ? v->boolValue() : false;
}

int64_t KeyValueStore::getInteger(std::string_view key) {
  auto v = object(key);
  return v ? v->integerValue() : 0;
}

double KeyValueStore::getDouble(std::string_view key) {
  auto v = object(key);
  return v ? v->doubleValue() : 0.0;
}

}  // namespace nuvari::platform
