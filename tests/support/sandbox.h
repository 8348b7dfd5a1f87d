// A throw-away app sandbox for one test: a fresh temporary data root and a
// platform installed for the test's duration, replaced by the previous one
// (kept alive) at the end.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

namespace nuvari::testing {

// A new empty directory under the system's temporary directory.
std::string makeTempDir(const std::string& prefix = "nuvari-test");
void removeTree(const std::string& path);

class Sandbox {
 public:
  // Installs a Linux platform whose data root is a new temporary directory.
  explicit Sandbox(platform::LinuxSettings settings = {});
  // Installs the given platform (for example a simulated device).
  explicit Sandbox(std::unique_ptr<platform::Platform> platform, std::string root);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  platform::Platform& platform() { return platform::current(); }

 private:
  std::string root_;
  std::unique_ptr<platform::Platform> previous_;
};

}  // namespace nuvari::testing
