// The preference store's value decoder: any stored bytes decode to a value
// or to nothing (a damaged file must never crash the app), and a decoded
// value is stored and read back unchanged.
#include "fuzz_support.h"
#include "platform/linux/sqlite_kv_store.h"

using nuvari::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<nuvari::Value> decoded = nuvari::platform::decodeStoredValue(nuvari::fuzzing::textOf(data, size));
  if (!decoded) return 0;
  const std::string stored = nuvari::platform::encodeStoredValue(*decoded);
  std::optional<nuvari::Value> again = nuvari::platform::decodeStoredValue(stored);
  check(again.has_value(), "an encoded value decodes");
  // Compared through the encoding: a NaN is not equal to itself.
  check(nuvari::platform::encodeStoredValue(*again) == stored, "store and read back");
  return 0;
}
