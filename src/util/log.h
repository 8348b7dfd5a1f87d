// The library's diagnostics: the one log function every subsystem calls, and
// the sink the app chose on its NuvariConfig (level and handler). Any thread
// may log. While the level is Off (the default) a NUVARI_LOG costs one relaxed
// atomic load and its message is never built. Lines are handed to the app's
// handler in order on the library's log thread, so a slow handler never
// stalls the caller; the account secret is masked out of every line.
//
// Call sites never put a signature ("h", a body "signature") or the secret in
// a line: name the record, its endpoint, outcome and reason instead.
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "nuvari/config.h"

namespace nuvari::log {

namespace detail {

// The level of the followed configuration while it has somewhere to write;
// Off otherwise.
extern std::atomic<int> gLevel;

void submit(NuvariLogLevel level, std::string line);

inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(std::string& out, const char* text) { out.append(text ? text : "(null)"); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append(std::string& out, T number) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace detail

// Whether a line at `level` would go anywhere.
inline bool enabled(NuvariLogLevel level) {
  const int l = static_cast<int>(level);
  return l > 0 && l <= detail::gLevel.load(std::memory_order_relaxed);
}

// Joins `parts` (text, numbers, booleans) into one line and hands it to the
// log thread. Never blocks on the handler, never throws. Use NUVARI_LOG, which
// skips building the line when the level is off.
template <class... Parts>
void write(NuvariLogLevel level, const Parts&... parts) noexcept {
  if (!enabled(level)) return;
  try {
    std::string line;
    (detail::append(line, parts), ...);
    detail::submit(level, std::move(line));
  } catch (...) {
  }
}

// Follows `config`'s level and handler from now on (Nuvari::start calls it);
// null stops logging.
void follow(std::shared_ptr<const NuvariConfig> config);
// `config`'s log settings changed: taken at once when it is the one followed.
void refresh(const NuvariConfig* config);
// Blocks until every line submitted before the call has been handed to the
// handler (tests and the host order their output with it). Not from a handler.
void flush();

}  // namespace nuvari::log

// NUVARI_LOG(Info, "event ", name, " stored at index ", index);
#define NUVARI_LOG(level, ...)                                                   \
  do {                                                                           \
    if (::nuvari::log::enabled(::nuvari::NuvariLogLevel::level)) {               \
      ::nuvari::log::write(::nuvari::NuvariLogLevel::level, __VA_ARGS__);        \
    }                                                                            \
  } while (0)
