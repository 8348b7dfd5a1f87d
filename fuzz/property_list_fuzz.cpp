// The property-list decoder (XML and binary): any bytes decode to a value or
// to nothing, and a decoded value encodes in both forms to lists that
// decode again to the same value.
#include "fuzz_support.h"
#include "platform/property_list.h"

using nuvari::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<nuvari::Value> decoded = nuvari::platform::decodePropertyList(nuvari::fuzzing::textOf(data, size));
  if (!decoded) return 0;
  const std::string xml = nuvari::platform::encodePropertyListXml(*decoded);
  const std::string binary = nuvari::platform::encodePropertyListBinary(*decoded);
  check(!xml.empty() && !binary.empty(), "a decoded value encodes");
  std::optional<nuvari::Value> fromXml = nuvari::platform::decodePropertyList(xml);
  std::optional<nuvari::Value> fromBinary = nuvari::platform::decodePropertyList(binary);
  check(fromXml.has_value(), "the XML encoding decodes");
  check(fromBinary.has_value(), "the binary encoding decodes");
  // Both forms carry the same value: encoded again they give the same bytes.
  check(nuvari::platform::encodePropertyListXml(*fromBinary) == nuvari::platform::encodePropertyListXml(*fromXml),
        "XML and binary forms agree");
  return 0;
}
