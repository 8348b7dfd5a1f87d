// Unusable storage for tests: a read-only directory, a small file system
// that can be filled up. Mounts need root (a read-only bind mount, a tmpfs);
// without root a read-only directory is made with its permission bits, and
// a full file system cannot be made (make() then says why, and the test
// skips). The fixture's destructor undoes what it did.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nuvari::testing {

class StorageFault {
 public:
  StorageFault() = default;
  ~StorageFault() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it)
      ::chmod(it->first.c_str(), it->second ? 0700 : 0600);
  }
  StorageFault(const StorageFault&) = delete;
  StorageFault& operator=(const StorageFault&) = delete;

  // Makes the existing directory `dir` read-only. "" on success, else why
  // it cannot be done here.
  std::string readOnly(const std::string& dir) {
    if (::geteuid() != 0) {
      // Everything below it as well: a directory's bits do not guard the
      // files and directories inside it.
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        const bool isDir = entry.is_directory(ec);
        ::chmod(entry.path().c_str(), isDir ? 0555 : 0444);
        locked_.emplace_back(entry.path().string(), isDir);
      }
      if (::chmod(dir.c_str(), 0555) != 0) return std::string("chmod: ") + std::strerror(errno);
      locked_.emplace_back(dir, true);
      return "";
    }
    // Root ignores permission bits: a read-only bind mount of the directory
    // over itself.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind mount: ") + std::strerror(errno);
    }
    mounts_.push_back(dir);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("read-only remount: ") + std::strerror(errno);
    }
    return "";
  }

  // Mounts a tmpfs of `bytes` on the existing empty directory `dir`. "" on
  // success, else why it cannot be done here.
  std::string smallFileSystem(const std::string& dir, size_t bytes) {
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string("tmpfs mount: ") + std::strerror(errno);
    }
    mounts_.push_back(dir);
    return "";
  }

  // Writes `path` until the file system holding it is full; true when a
  // write failed for want of space.
  static bool fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    std::vector<char> block(4096, 'x');
    bool full = false;
    for (int i = 0; i < (1 << 20); ++i) {
      if (::write(fd, block.data(), block.size()) < 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    // Smaller writes take the last partial block.
    while (full && ::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    return full;
  }

 private:
  std::vector<std::string> mounts_;
  std::vector<std::pair<std::string, bool>> locked_;  // path, is a directory
};

}  // namespace nuvari::testing
