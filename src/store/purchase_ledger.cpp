/*
 * Keeps pending and recently settled purchases in memory and mirrors each change to a file as
 * checksummed JSON lines. Opening replays those lines in order to rebuild the memory state, then
 * writes them back compactly. Afterwards add and settle change memory first and append second,
 * because an append may trigger a rewrite, which takes its contents from memory. A failed write
 * does not undo the change in memory.
 */
#include "store/purchase_ledger.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "util/json.h"

namespace nuvari {

namespace {

// Rewrite the file once this many lines were appended since the last time,
// and at least twice as many as it then holds (so rewriting stays a small
// share of the writes).
constexpr size_t kRewriteAfterLines = 1024;

uint32_t checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string frame(const std::string& json) {
  char head[10];
  // Eight hex digits, a space and the terminating null fill the ten bytes; only the first nine go
  // into the line. The JSON must hold no raw newline, since read() splits there.
  std::snprintf(head, sizeof head, "%08x ", checksum(json));
  std::string line(head, 9);
  line += json;
  line += '\n';
  return line;
}

// The JSON of a line whose checksum holds; nullopt for a torn or foreign one.
std::optional<std::string_view> unframe(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  uint32_t expected = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = line[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Builds the number from the highest digit down: "000001a3" passes through 1 and 26 to 419.
    expected = expected * 16 + digit;
  }
  std::string_view json = line.substr(9);
  if (checksum(json) != expected) return std::nullopt;
  return json;
}

std::string addLine(const TransactionInfo& info) {
  return frame(newZpJSON(Value(Map{{"add", toStoredValue(info)}})));
}

std::string settleLine(const std::string& key) { return frame(newZpJSON(Value(Map{{"settle", key}}))); }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest, and an
    // interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PurchaseLedger::PurchaseLedger(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  // Rewritten at once: a line torn at the end must not swallow the next one.
  if (read()) rewrite();
}

PurchaseLedger::~PurchaseLedger() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<TransactionInfo> PurchaseLedger::pending() const {
  return std::vector<TransactionInfo>(pending_.begin(), pending_.end());
}

bool PurchaseLedger::knows(const std::string& key) const {
  return pendingKeys_.count(key) != 0 || settled_.count(key) != 0;
}

void PurchaseLedger::addPending(TransactionInfo info) {
  std::string key = info.key();
  pending_.push_back(std::move(info));
  // List iterators survive changes to other entries, so the map can keep them. Callers check
  // knows() first: emplace ignores a duplicate key, which would leave a list entry that no key
  // reaches.
  pendingKeys_.emplace(std::move(key), std::prev(pending_.end()));
}

bool PurchaseLedger::erasePending(const std::string& key) {
  auto it = pendingKeys_.find(key);
  if (it == pendingKeys_.end()) return false;
  pending_.erase(it->second);
  pendingKeys_.erase(it);
  return true;
}

void PurchaseLedger::add(const TransactionInfo& info) {
  if (knows(info.key())) return;
  // Must come before append(): a rewrite started there saves only what pending_ and settledOrder_
  // hold, and would otherwise lose this purchase.
  addPending(info);
  append(addLine(info));
}

void PurchaseLedger::settle(const std::string& key) { settle(std::vector<std::string>{key}); }

void PurchaseLedger::settle(const std::vector<std::string>& keys) {
  std::string lines;
  for (const std::string& key : keys) {
    // Keys that are not pending, including repeats within `keys`, write no line.
    if (!erasePending(key)) continue;
    remember(key);
    lines += settleLine(key);
  }
  if (!lines.empty()) append(lines);
}

void PurchaseLedger::remember(const std::string& key) {
  if (!settled_.insert(key).second) return;
  settledOrder_.push_back(key);
  while (settledOrder_.size() > kRememberedSettled) {
    // The oldest key leaves both containers together, so the 257th settled key pushes out the
    // first, which knows() then no longer recognises.
    settled_.erase(settledOrder_.front());
    settledOrder_.pop_front();
  }
}

bool PurchaseLedger::read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) break;  // a last line without its end was torn
    std::optional<std::string_view> json = unframe(std::string_view(bytes).substr(start, end - start));
    start = end + 1;
    if (!json) continue;
    std::optional<Value> entry = parseJsonDocument(*json);
    if (!entry) continue;
    if (const Value* added = entry->get("add")) {
      std::optional<TransactionInfo> info = transactionFromStoredValue(*added);
      if (info && !knows(info->key())) addPending(std::move(*info));
    } else if (const Value* settled = entry->get("settle"); settled != nullptr && settled->isString()) {
      const std::string& key = *settled->string();
      // There may be nothing to erase: a rewrite keeps settled keys without their "add" lines. The
      // key is remembered either way.
      erasePending(key);
      remember(key);
    }
  }
  return !bytes.empty();
}

void PurchaseLedger::rewrite() {
  std::string bytes;
  // Both lists go out oldest first, since replaying the lines restores their order from the file.
  for (const std::string& key : settledOrder_) bytes += settleLine(key);
  for (const TransactionInfo& info : pending_) bytes += addLine(info);
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = writeAll(fd, bytes);
  ::close(fd);
  // The rename replaces the old file in one step: a kill leaves either one.
  if (!written || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    // The old file and descriptor stay in use, and the line count is not reset, so a later append
    // tries again.
    return;
  }
  // The old descriptor still points at the replaced file, where appended lines would be lost to
  // the next launch.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  linesSinceRewrite_ = 0;
  openForAppend();
}

bool PurchaseLedger::openForAppend() {
  if (fd_ >= 0) return true;
  if (path_.empty()) return false;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool PurchaseLedger::append(const std::string& lines) {
  if (!openForAppend()) return false;
  if (!writeAll(fd_, lines)) return false;
  linesSinceRewrite_ += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  // With 100 purchases held this rewrites at 1024 lines, with 600 held at 1200.
  if (linesSinceRewrite_ >= kRewriteAfterLines &&
      linesSinceRewrite_ >= 2 * (pending_.size() + settledOrder_.size())) {
    rewrite();
  }
  return true;
}

}  // namespace nuvari
