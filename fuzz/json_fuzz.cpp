// The strict JSON parser and the JSON writers: any text parses to a value or
// to nothing, and what parses is written back as JSON that parses to the
// same value.
#include "fuzz_support.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

using nuvari::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nuvari::fuzzing::textOf(data, size);
  std::optional<nuvari::Value> parsed = nuvari::parseJsonDocument(text);
  // The map-level reader never fails; it gives an empty map instead.
  (void)nuvari::ZpUtils::jsonStringToDictionary(text);
  if (!parsed) return 0;
  check(parsed->isMap() || parsed->isList(), "a document is an object or an array");
  check(nuvari::isJsonDocument(*parsed), "a parsed document is a JSON document");
  std::optional<std::string> compact = nuvari::compactJson(*parsed);
  check(compact.has_value(), "a parsed document can be written");
  std::optional<nuvari::Value> again = nuvari::parseJsonDocument(*compact);
  check(again.has_value(), "written JSON parses");
  // After one round the text is a fixed point (doubles are written shortest
  // round-trip; only a double without fraction, such as -0.0 written "-0",
  // comes back as an integer the first time).
  std::optional<std::string> second = nuvari::compactJson(*again);
  check(second.has_value(), "a re-read document can be written");
  std::optional<nuvari::Value> third = nuvari::parseJsonDocument(*second);
  check(third.has_value() && nuvari::compactJson(*third) == second, "writing is stable");
  std::string fallback;
  nuvari::dump(*parsed, fallback, false);
  (void)nuvari::newZpJSON(*parsed);
  return 0;
}
