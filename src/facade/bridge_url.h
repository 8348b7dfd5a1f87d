// The web-view bridge's URLs: "nuvari://COMMAND/SEGMENT/...?QUERY". Reads a
// URL's text into the command it carries. Pure; safe from any thread; any
// bytes give a defined result (the parser is fuzzed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"

namespace nuvari::facade {

inline constexpr std::string_view kBridgeScheme = "nuvari:";

struct BridgeCommand {
  enum class Kind { Event, Revenue, SetCustomUserId, UnsetCustomUserId, Other };
  Kind kind = Kind::Other;
  // The first path segment after the host: the event name, the currency or
  // the user id ("" when missing).
  std::string name;
  // Event: the query's arguments (all values text); absent without a query.
  std::optional<Map> arguments;
  // Revenue: the amount when the path has one (a leading decimal number of
  // the second segment, else 0); absent when it has none or the number is
  // too large.
  std::optional<double> amount;
};

// At most this many distinct argument keys are read from an event's query;
// later new keys are ignored. Arguments this many are already beyond what an
// event may carry (20,000 bytes encoded), and maps look keys up linearly, so
// more would only cost time.
inline constexpr size_t kMaxBridgeArguments = 1024;

// True when `url` begins with "nuvari:" (letter case counts).
bool isBridgeUrl(std::string_view url);

// The command of a bridge URL; nullopt for any other URL.
//
// The host (after "nuvari://", up to "/", "?" or "#") names the command:
// "event", "revenue", "setCustomUserId", "unsetCustomUserId" (letter case
// counts); a URL without "//" has no host. The path is percent-decoded and
// split at "/" (one trailing "/" is dropped), so "/level_done" gives the
// segments "" and "level_done". Event query items are split at "&"; items
// beginning "_rand_=" and items without "=" are skipped; the key is the text
// before the first "=" as it stands, the value the text up to the next "="
// percent-decoded as UTF-8; a later equal key replaces the earlier value, and
// a value that does not decode removes its key. A path that does not decode
// counts as empty.
std::optional<BridgeCommand> parseBridgeUrl(std::string_view url);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool isValidUtf8(std::string_view text);

// Decodes %XX escapes; nullopt for an incomplete or non-hex escape or a
// result that is not valid UTF-8.
std::optional<std::string> percentDecodeUtf8(std::string_view text);

}  // namespace nuvari::facade
