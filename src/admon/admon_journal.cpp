/*
 * Keeps reports as lines of JSON in one file that is appended to, read back whole and emptied. The
 * descriptor opens at the first append or clear and stays open until destruction, while reads use
 * a separate stream on the same path. One mutex covers all three, so a reader does not meet a line
 * that another thread is still writing.
 */
#include "admon/admon_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "util/json.h"

namespace nuvari {

AdmonJournal::AdmonJournal(std::string path) : path_(std::move(path)) {}

AdmonJournal::~AdmonJournal() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

bool AdmonJournal::openLocked() {
  if (fd_ >= 0) return true;
  // With O_APPEND the next write after clear() lands at offset 0 instead of leaving a hole at the
  // old position.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool AdmonJournal::append(const Map& entry) {
  std::optional<std::string> text = compactJson(entry);
  if (!text) return false;
  text->push_back('\n');
  MutexLock lock(mutex_);
  if (!openLocked()) return false;
  const char* data = text->data();
  size_t left = text->size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<Map> AdmonJournal::entries() const {
  std::vector<Map> out;
  MutexLock lock(mutex_);
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<Value> parsed = parseJsonDocument(line);
    if (!parsed || !parsed->isMap()) continue;
    const Value* id = parsed->get("id");
    if (id == nullptr || !id->isString() || id->string()->empty()) continue;
    out.push_back(std::move(*parsed->map()));
  }
  return out;
}

bool AdmonJournal::clear() {
  MutexLock lock(mutex_);
  if (!openLocked()) return false;
  return ::ftruncate(fd_, 0) == 0;
}

}  // namespace nuvari
