// The general pasteboard, on devices that have one. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nuvari::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Reads the pasteboard's string (the user may be told that it was read).
  virtual std::optional<std::string> string() = 0;
  // Asks, without reading the content, whether it probably holds a web URL.
  // The answer comes on a thread of the platform.
  virtual void detectProbableWebURL(std::function<void(bool detected)> answer) = 0;
};

}  // namespace nuvari::platform
