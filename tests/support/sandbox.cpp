#include "support/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nuvari::testing {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

Sandbox::Sandbox(platform::LinuxSettings settings) : root_(makeTempDir()) {
  settings.dataRoot = root_;
  previous_ = platform::install(platform::makeLinuxPlatform(settings));
}

Sandbox::Sandbox(std::unique_ptr<platform::Platform> platform, std::string root)
    : root_(std::move(root)) {
  previous_ = platform::install(std::move(platform));
}

Sandbox::~Sandbox() {
  // The sandbox's platform may still be referenced by process-wide services
  // a test left behind; keep it alive rather than risk a dangling reference.
  static std::vector<std::unique_ptr<platform::Platform>> retired;
  retired.push_back(platform::install(std::move(previous_)));
  removeTree(root_);
}

}  // namespace nuvari::testing
