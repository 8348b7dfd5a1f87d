// The web-view bridge's URL parser: any bytes give a command or nothing, and
// what it gives keeps the parser's promises (bridge URLs only, valid UTF-8
// argument values within the cap, amounts finite).
#include <cmath>

#include "facade/bridge_url.h"
#include "fuzz_support.h"
#include "util/json.h"

using nuvari::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url = nuvari::fuzzing::textOf(data, size);
  std::optional<nuvari::facade::BridgeCommand> command = nuvari::facade::parseBridgeUrl(url);
  check(command.has_value() == nuvari::facade::isBridgeUrl(url), "bridge URLs exactly give a command");
  if (!command) return 0;
  if (command->amount) check(std::isfinite(*command->amount), "amounts are finite");
  if (command->arguments) {
    check(command->arguments->size() <= nuvari::facade::kMaxBridgeArguments, "arguments stay within the cap");
    for (const auto& [key, value] : *command->arguments) {
      check(value.isString(), "argument values are text");
      check(nuvari::facade::isValidUtf8(*value.string()), "argument values are valid UTF-8");
    }
    // The event's arguments are always writable as JSON.
    check(nuvari::compactJson(*command->arguments).has_value(), "arguments write as JSON");
  }
  return 0;
}
