#include "storage/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "util/crc32c.h"

namespace nuvari {
namespace {

constexpr uint64_t kOpen = UINT64_MAX;          // sealedAt of a segment still taking entries
constexpr uint64_t kCommitTag = 0xA5ull << 56;  // commit word = tag | the entry's own id
constexpr uint64_t kHeader = 16;                // commit word, length, CRC-32C
constexpr uint64_t kControlMagic = 0x314C5254434A564Eull;  // "NVJCTRL1"
constexpr size_t kControlSize = 4096;
constexpr int64_t kRetryCreateNs = 100'000'000;  // after a failed creation, wait before the next try
constexpr int kLockTries = 100;                  // 5 ms apart

uint64_t entrySize(uint64_t length) { return (kHeader + length + 7) & ~uint64_t{7}; }

uint64_t loadAcquire(const uint8_t* at) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_ACQUIRE);
}

uint32_t load32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

uint32_t checksum(JournalId id, uint32_t length, const void* payload) {
  uint32_t c = crc32c(0, &id, sizeof id);
  c = crc32c(c, &length, sizeof length);
  return crc32c(c, payload, length);
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string segmentName(uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%010u", number);
  return name;
}

// The number of a segment file name, or 0 when it is none.
uint32_t segmentNumber(const char* name) {
  if (std::strncmp(name, "seg-", 4) != 0) return 0;
  const char* digits = name + 4;
  if (std::strlen(digits) != 10) return 0;
  uint64_t n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  return n > 0 && n < UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Maps the pages of [from, to) writable without changing them (where the
// kernel offers it), so that appenders do not take the page faults.
uint64_t populate(uint8_t* base, uint64_t from, uint64_t to) {
#ifdef MADV_POPULATE_WRITE
  if (to > from && madvise(base + from, to - from, MADV_POPULATE_WRITE) == 0) return to;
  return from;
#else
  (void)base;
  (void)to;
  return from;
#endif
}

constexpr uint64_t kPopulateAhead = 256 * 1024;

}  // namespace

struct Journal::Segment {
  uint32_t number = 0;
  std::string path;
  int fd = -1;
  uint64_t fileSize = 0;
  bool earlier = false;
  // The appenders' mapping; set before the segment is published. Unmapped
  // (released, under the journal's mutex) once the sealed segment is
  // complete: at the next rotation or by the reader's housekeeping. An
  // appender never touches the segment after its entry is counted, so a
  // complete segment is the journal's alone.
  uint8_t* rw = nullptr;
  std::atomic<bool> released{false};
  // The reader's own read-only mapping, made when it reads the segment, so
  // that the appenders' one can go as soon as the segment is complete.
  const uint8_t* ro = nullptr;
  std::atomic<uint64_t> sealedAt{kOpen};
  std::atomic<uint64_t> committed{0};
  // Bytes from the start whose pages are mapped writable already, so that
  // an append there takes no page fault (guarded by the journal's mutex).
  uint64_t populated = 0;

  bool complete() const {
    const uint64_t sealed = sealedAt.load(std::memory_order_seq_cst);
    return sealed != kOpen && committed.load(std::memory_order_seq_cst) == sealed;
  }
  void unmapWritable() {
    if (rw && !released.exchange(true, std::memory_order_acq_rel)) munmap(rw, fileSize);
  }
  void unmapReadable() {
    if (ro) munmap(const_cast<uint8_t*>(ro), fileSize);
    ro = nullptr;
  }
  ~Segment() {
    unmapWritable();
    unmapReadable();
    if (fd >= 0) close(fd);
  }
};

Journal::Journal(std::string directory, const JournalOptions& options)
    : directory_(std::move(directory)),
      segmentSize_(std::clamp<uint32_t>(options.segmentSize & ~4095u, 4096, 64u << 20)),
      maxSegments_(std::clamp<uint32_t>(options.maxSegments, 3, kRing / 2)),
      maxEntry_(segmentSize_ / 4) {}

Journal::~Journal() {
  if (preparer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(prepareMutex_);
      stopping_ = true;
    }
    prepareCv_.notify_one();
    preparer_.join();
  }
  {
    MutexLock lock(mutex_);
    if (spare_) ::unlink(spare_->path.c_str());
    segments_.clear();
    spare_.reset();
  }
  if (control_) munmap(control_, kControlSize);
  if (controlFd_ >= 0) close(controlFd_);  // releases the lock
}

std::unique_ptr<Journal> Journal::open(const std::string& directory, const JournalOptions& options,
                                       std::string* why) {
  std::unique_ptr<Journal> journal(new Journal(directory, options));
  std::string reason;
  if (!journal->start(&reason)) {
    if (why) *why = reason;
    return nullptr;
  }
  return journal;
}

bool Journal::start(std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  const std::error_code made = ec;
  if (!std::filesystem::is_directory(directory_, ec)) {
    // Not named: the directory's name is made from the account secret.
    *why = "journal directory cannot be made" + (made ? ": " + made.message() : std::string());
    return false;
  }
  const std::string controlPath = directory_ + "/control";
  controlFd_ = ::open(controlPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (controlFd_ < 0) {
    *why = errnoText("journal control file");
    return false;
  }
  // A process killed a moment ago may still be letting go of it (its
  // mappings are torn down after it is reported dead): wait a little.
  int tries = 0;
  while (flock(controlFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || ++tries > kLockTries) {
      *why = "journal in use by another process";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (const int rc = posix_fallocate(controlFd_, 0, kControlSize); rc != 0) {
    errno = rc;
    *why = errnoText("journal control space");
    return false;
  }
  void* mem = mmap(nullptr, kControlSize, PROT_READ | PROT_WRITE, MAP_SHARED, controlFd_, 0);
  if (mem == MAP_FAILED) {
    *why = errnoText("journal control map");
    return false;
  }
  control_ = static_cast<uint8_t*>(mem);
  auto* words = reinterpret_cast<uint64_t*>(control_);
  if (__atomic_load_n(&words[0], __ATOMIC_ACQUIRE) != kControlMagic) {
    __atomic_store_n(&words[1], uint64_t{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&words[0], kControlMagic, __ATOMIC_RELEASE);
  }
  const JournalId checkpoint = checkpointed();
  const uint32_t checkpointSegment = static_cast<uint32_t>(checkpoint >> 24);

  // What earlier processes left: segments at or after the checkpoint are
  // read first; those before it are finished.
  std::vector<uint32_t> found;
  if (DIR* dir = opendir(directory_.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (uint32_t n = segmentNumber(e->d_name)) {
        found.push_back(n);
      } else if (std::strncmp(e->d_name, "spare-", 6) == 0) {
        ::unlink((directory_ + "/" + e->d_name).c_str());  // never used: holds nothing
      }
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  uint32_t highest = 0;
  std::vector<std::unique_ptr<Segment>> earlier;
  for (uint32_t n : found) {
    highest = std::max(highest, n);
    const std::string path = directory_ + "/" + segmentName(n);
    if (n < checkpointSegment) {
      ::unlink(path.c_str());
      continue;
    }
    auto segment = std::make_unique<Segment>();
    segment->number = n;
    segment->path = path;
    segment->earlier = true;
    segment->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (segment->fd < 0 || fstat(segment->fd, &st) != 0) continue;
    segment->fileSize = static_cast<uint64_t>(st.st_size);
    earlier.push_back(std::move(segment));
  }

  // This process's first segment lies after everything seen. A journal
  // that starts from nothing begins at the current time in seconds, so that
  // its positions stay above those of a journal that was lost.
  uint64_t first = std::max<uint64_t>(highest, checkpointSegment) + 1;
  if (found.empty() && checkpoint == 0) first = std::max<uint64_t>(first, static_cast<uint64_t>(std::time(nullptr)));
  if (first >= UINT32_MAX - 1) {
    *why = "journal positions exhausted";
    return false;
  }
  firstSegment_ = static_cast<uint32_t>(first);
  std::unique_ptr<Segment> live = createSegment(firstSegment_, why);
  if (!live) return false;
  live->populated = populate(live->rw, 0, std::min<uint64_t>(segmentSize_, 64 * 1024));

  MutexLock lock(mutex_);
  setHorizonLocked(*live);
  ring_[firstSegment_ % kRing].store(live.get(), std::memory_order_release);
  segments_[firstSegment_] = std::move(live);
  for (auto& segment : earlier) segments_[segment->number] = std::move(segment);
  pos_.store(static_cast<uint64_t>(firstSegment_) << 32, std::memory_order_release);

  auto firstEarlier = segments_.begin();
  readSeg_ = firstEarlier->first;
  readOff_ = readSeg_ == checkpointSegment ? (checkpoint & 0xFFFFFF) << 3 : 0;
  readPublished_.store(readPosition(), std::memory_order_release);
  {
    std::lock_guard<std::mutex> wanted(prepareMutex_);
    prepareWanted_ = true;  // the spare, at once
  }
  preparer_ = std::thread([this] { prepareLoop(); });
  return true;
}

std::unique_ptr<Journal::Segment> Journal::createSegment(uint32_t number, std::string* why) const {
  auto segment = std::make_unique<Segment>();
  segment->number = number;
  segment->path = directory_ + "/" + (number != 0 ? segmentName(number) : "spare-" + std::to_string(spareSerial_++));
  segment->fileSize = segmentSize_;
  // Never an existing file: numbers of new segments lie above all others.
  segment->fd = ::open(segment->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (segment->fd < 0) {
    if (why) *why = errnoText("journal segment");
    return nullptr;
  }
  // All of the space first: a write into a mapped page the file system
  // cannot back would kill the app with SIGBUS.
  if (const int rc = posix_fallocate(segment->fd, 0, segmentSize_); rc != 0) {
    errno = rc;
    if (why) *why = errnoText("journal segment space");
    ::unlink(segment->path.c_str());
    return nullptr;
  }
  void* mem = mmap(nullptr, segmentSize_, PROT_READ | PROT_WRITE, MAP_SHARED, segment->fd, 0);
  if (mem == MAP_FAILED) {
    if (why) *why = errnoText("journal segment map");
    ::unlink(segment->path.c_str());
    return nullptr;
  }
  segment->rw = static_cast<uint8_t*>(mem);
  return segment;
}

// ---- appending --------------------------------------------------------------

void Journal::write(Segment& segment, uint64_t offset, JournalId id, std::string_view bytes) {
  uint8_t* at = segment.rw + offset;
  const auto length = static_cast<uint32_t>(bytes.size());
  const uint32_t crc = checksum(id, length, bytes.data());
  std::memcpy(at + 8, &length, 4);
  std::memcpy(at + 12, &crc, 4);
  if (length > 0) std::memcpy(at + kHeader, bytes.data(), length);
  // Written last: the entry exists once this word names it. Sequentially
  // consistent, so that a caller's next look at a flag cannot come before
  // it (see EventIntake::wake).
  __atomic_store_n(reinterpret_cast<uint64_t*>(at), kCommitTag | id, __ATOMIC_SEQ_CST);
  // The appender's last touch of the segment.
  segment.committed.fetch_add(entrySize(length), std::memory_order_seq_cst);
}

void Journal::releaseCompleteLocked() {
  const uint32_t writing = static_cast<uint32_t>(pos_.load(std::memory_order_acquire) >> 32);
  for (auto& [number, segment] : segments_) {
    if (number >= writing) break;
    if (!segment->earlier && segment->complete()) segment->unmapWritable();
  }
}

bool Journal::takesLength(size_t length) const {
  return length <= UINT32_MAX && entrySize(length) <= maxEntry_;
}

JournalId Journal::append(std::string_view bytes) {
  if (!takesLength(bytes.size())) return 0;
  const uint64_t size = entrySize(bytes.size());
  for (;;) {
    uint64_t p = pos_.load(std::memory_order_acquire);
    uint32_t seg = static_cast<uint32_t>(p >> 32);
    uint64_t off = p & 0xFFFFFFFFu;
    if (off <= segmentSize_) {
      p = pos_.fetch_add(size, std::memory_order_acq_rel);
      seg = static_cast<uint32_t>(p >> 32);
      off = p & 0xFFFFFFFFu;
      Segment* segment = ring_[seg % kRing].load(std::memory_order_acquire);
      if (off + size <= segmentSize_) {
        const JournalId id = idOf(seg, off);
        write(*segment, off, id, bytes);
        // Past the pages made ready: the preparer readies the next ones
        // (one wake until it has moved the mark).
        if (p + size >= horizon_.load(std::memory_order_relaxed) && !prepareRequested_.exchange(true)) {
          wakePreparer();
        }
        return id;
      }
      // The one reservation that crosses the end seals the segment there.
      if (off <= segmentSize_) segment->sealedAt.store(off, std::memory_order_seq_cst);
    }
    if (!rotate(seg)) return 0;
  }
}

bool Journal::rotate(uint32_t full) {
  bool wait = false;
  bool rotated = false;
  {
    MutexLock lock(mutex_);
    if ((pos_.load(std::memory_order_acquire) >> 32) != full) return true;  // moved on already
    Segment* current = ring_[full % kRing].load(std::memory_order_acquire);
    if (current->sealedAt.load(std::memory_order_acquire) == kOpen) {
      wait = true;  // the crossing reservation has not sealed it yet
    } else {
      std::unique_ptr<Segment> next;
      if (spare_) {
        // The spare takes the next number: a rename, no new space.
        const std::string path = directory_ + "/" + segmentName(full + 1);
        if (::rename(spare_->path.c_str(), path.c_str()) == 0) {
          next = std::move(spare_);
          next->number = full + 1;
          next->path = path;
        } else {
          ::unlink(spare_->path.c_str());
          spare_.reset();
        }
      }
      if (!next) {
        if (segments_.size() >= maxSegments_) return false;
        const int64_t now = steadyNs();
        if (lastFailure_ != 0 && now - lastFailure_ < kRetryCreateNs) return false;
        next = createSegment(full + 1, nullptr);
        if (!next) {
          lastFailure_ = now;
          return false;
        }
        // The preparer readies the rest ahead of the appenders.
        next->populated = populate(next->rw, 0, std::min<uint64_t>(segmentSize_, 64 * 1024));
      }
      lastFailure_ = 0;
      Segment* raw = next.get();
      segments_[full + 1] = std::move(next);
      ring_[(full + 1) % kRing].store(raw, std::memory_order_release);
      setHorizonLocked(*raw);
      pos_.store(static_cast<uint64_t>(full + 1) << 32, std::memory_order_release);
      // Full segments whose entries are all complete need no mapping now,
      // however far behind the reader is.
      releaseCompleteLocked();
      rotated = true;
    }
  }
  if (wait) std::this_thread::yield();
  if (rotated) wakePreparer();  // a new spare, and the pages ahead
  return true;
}

// ---- reading ------------------------------------------------------------------

Journal::Segment* Journal::segmentAt(uint32_t number) {
  MutexLock lock(mutex_);
  auto it = segments_.find(number);
  return it == segments_.end() ? nullptr : it->second.get();
}

Journal::Segment* Journal::segmentAfter(uint32_t number) {
  MutexLock lock(mutex_);
  auto it = segments_.upper_bound(number);
  return it == segments_.end() ? nullptr : it->second.get();
}

const uint8_t* Journal::readableBase(Segment& segment) {
  if (!segment.ro && segment.fileSize > 0) {
    void* mem = mmap(nullptr, segment.fileSize, PROT_READ, MAP_SHARED, segment.fd, 0);
    if (mem != MAP_FAILED) segment.ro = static_cast<const uint8_t*>(mem);
  }
  return segment.ro;
}

bool Journal::readEarlier(Segment& segment, const std::function<void(const JournalEntry&)>& fn) {
  const uint8_t* base = readableBase(segment);
  if (!base) return false;
  // An entry is taken only when its commit word names this very position
  // and its checksum holds; anything else (a torn or never finished entry,
  // a damaged one) is passed over in steps of 8 bytes.
  while (readOff_ + kHeader <= segment.fileSize) {
    const JournalId id = idOf(segment.number, readOff_);
    const uint8_t* at = base + readOff_;
    if (loadAcquire(at) == (kCommitTag | id)) {
      const uint32_t length = load32(at + 8);
      const uint64_t size = entrySize(length);
      if (size <= maxEntry_ && readOff_ + size <= segment.fileSize &&
          checksum(id, length, at + kHeader) == load32(at + 12)) {
        readOff_ += size;
        fn(JournalEntry{id, std::string_view(reinterpret_cast<const char*>(at + kHeader), length), true});
        return true;
      }
    }
    readOff_ += 8;
  }
  return false;
}

void Journal::leaveSegment(Segment& segment) { segment.unmapReadable(); }

size_t Journal::read(size_t max, const std::function<void(const JournalEntry&)>& fn) {
  size_t n = 0;
  while (n < max) {
    Segment* segment = segmentAt(readSeg_);
    if (!segment) {
      Segment* next = segmentAfter(readSeg_);
      if (!next) break;
      readSeg_ = next->number;
      readOff_ = 0;
      continue;
    }
    if (segment->earlier) {
      if (readEarlier(*segment, fn)) {
        ++n;
        continue;
      }
      Segment* next = segmentAfter(segment->number);  // at least this process's first
      leaveSegment(*segment);
      if (!next) break;
      readSeg_ = next->number;
      readOff_ = 0;
      continue;
    }
    uint64_t sealed = segment->sealedAt.load(std::memory_order_acquire);
    uint64_t limit = sealed;
    if (sealed == kOpen) {
      const uint64_t p = pos_.load(std::memory_order_acquire);
      if ((p >> 32) == segment->number) {
        limit = std::min<uint64_t>(p & 0xFFFFFFFFu, segmentSize_);
      } else {
        sealed = segment->sealedAt.load(std::memory_order_acquire);  // sealed before it moved on
        limit = sealed;
      }
    }
    if (readOff_ >= limit) {
      if (sealed == kOpen) break;
      Segment* next = segmentAt(segment->number + 1);
      if (!next) break;  // no next segment could be made yet
      leaveSegment(*segment);
      readSeg_ = next->number;
      readOff_ = 0;
      continue;
    }
    const uint8_t* base = readableBase(*segment);
    if (!base) break;
    const JournalId id = idOf(segment->number, readOff_);
    const uint8_t* at = base + readOff_;
    if (__atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_SEQ_CST) != (kCommitTag | id)) {
      break;  // its append has not returned yet
    }
    const uint32_t length = load32(at + 8);
    readOff_ += entrySize(length);
    fn(JournalEntry{id, std::string_view(reinterpret_cast<const char*>(at + kHeader), length), false});
    ++n;
  }
  readPublished_.store(readPosition(), std::memory_order_release);
  housekeeping();
  return n;
}

bool Journal::allRead() const {
  const uint64_t p = pos_.load(std::memory_order_acquire);
  const auto seg = static_cast<uint32_t>(p >> 32);
  uint64_t end = std::min<uint64_t>(p & 0xFFFFFFFFu, segmentSize_);
  if (const Segment* segment = ring_[seg % kRing].load(std::memory_order_acquire)) {
    end = std::min(end, segment->sealedAt.load(std::memory_order_acquire));
  }
  return readPublished_.load(std::memory_order_acquire) >= idOf(seg, end);
}

void Journal::housekeeping() {
  MutexLock lock(mutex_);
  releaseCompleteLocked();
}

// ---- the preparer -------------------------------------------------------------

void Journal::wakePreparer() {
  {
    std::lock_guard<std::mutex> lock(prepareMutex_);
    prepareWanted_ = true;
  }
  prepareCv_.notify_one();
}

void Journal::prepareLoop() {
  std::unique_lock<std::mutex> lock(prepareMutex_);
  while (!stopping_) {
    prepareCv_.wait(lock, [this] { return stopping_ || prepareWanted_; });
    if (stopping_) break;
    prepareWanted_ = false;
    lock.unlock();
    prepare();
    lock.lock();
  }
}

void Journal::prepare() {
  bool needSpare = false;
  {
    MutexLock lock(mutex_);
    // The pages just ahead of the appenders, made ready (a segment an
    // appender created, or the first one, was prepared only in part).
    const uint64_t p = pos_.load(std::memory_order_acquire);
    const auto writing = static_cast<uint32_t>(p >> 32);
    if (auto it = segments_.find(writing); it != segments_.end() && it->second->rw) {
      Segment& current = *it->second;
      const uint64_t written = std::min<uint64_t>(p & 0xFFFFFFFFu, segmentSize_);
      const uint64_t want = std::min<uint64_t>(segmentSize_, written + kPopulateAhead);
      if (current.populated < want && current.sealedAt.load(std::memory_order_acquire) == kOpen) {
        current.populated = populate(current.rw, current.populated & ~uint64_t{4095}, want);
      }
      setHorizonLocked(current);
    }
    needSpare = !spare_ && segments_.size() + 1 < maxSegments_;
  }
  if (!needSpare) return;
  // One spare ready for the next rotation, made outside the lock (it takes
  // a while) under a name of its own, and numbered when it is put in place.
  {
    MutexLock lock(mutex_);
    const int64_t now = steadyNs();
    if (lastFailure_ != 0 && now - lastFailure_ < kRetryCreateNs) return;
  }
  std::unique_ptr<Segment> spare = createSegment(0, nullptr);
  MutexLock lock(mutex_);
  if (!spare) {
    lastFailure_ = steadyNs();
    return;
  }
  lastFailure_ = 0;
  spare->populated = populate(spare->rw, 0, segmentSize_);
  if (spare_ || segments_.size() + 1 >= maxSegments_) {
    ::unlink(spare->path.c_str());
    return;
  }
  spare_ = std::move(spare);
}

void Journal::setHorizonLocked(const Segment& current) {
  // Appenders wake the preparer once they pass half of the prepared pages.
  const uint64_t mark = current.populated >= segmentSize_ ? uint64_t{0xFFFFFFFFu}
                                                           : current.populated - std::min(current.populated, kPopulateAhead / 2);
  horizon_.store((static_cast<uint64_t>(current.number) << 32) | mark, std::memory_order_release);
  prepareRequested_.store(false, std::memory_order_release);
}

// ---- checkpoint ---------------------------------------------------------------

JournalId Journal::checkpointed() const {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(control_) + 1, __ATOMIC_ACQUIRE);
}

void Journal::checkpoint(JournalId position) {
  if (position <= checkpointed()) return;
  __atomic_store_n(reinterpret_cast<uint64_t*>(control_) + 1, position, __ATOMIC_RELEASE);
  const uint32_t done = static_cast<uint32_t>(position >> 24);
  std::vector<std::unique_ptr<Segment>> finished;
  {
    MutexLock lock(mutex_);
    const uint32_t writing = static_cast<uint32_t>(pos_.load(std::memory_order_acquire) >> 32);
    for (auto it = segments_.begin(); it != segments_.end();) {
      const uint32_t number = it->first;
      if (number >= done || number >= readSeg_ || number >= writing) break;
      // Appenders may still be counting their entries in it.
      if (!it->second->earlier && !it->second->complete()) break;
      Segment* raw = it->second.get();
      ring_[number % kRing].compare_exchange_strong(raw, nullptr);
      finished.push_back(std::move(it->second));
      it = segments_.erase(it);
    }
  }
  for (auto& segment : finished) ::unlink(segment->path.c_str());
}

namespace {
uint64_t noteCheck(const Journal::Note& n) {
  return kControlMagic ^ n[0] ^ (n[1] * 0x9E3779B97F4A7C15ull) ^ (n[2] * 0xC2B2AE3D27D4EB4Full) ^
         (n[3] * 0x165667B19E3779F9ull);
}
}  // namespace

void Journal::note(const Note& values) {
  auto* words = reinterpret_cast<uint64_t*>(control_) + 2;
  for (size_t i = 0; i < values.size(); ++i) __atomic_store_n(&words[i], values[i], __ATOMIC_RELEASE);
  __atomic_store_n(&words[values.size()], noteCheck(values), __ATOMIC_RELEASE);
}

std::optional<Journal::Note> Journal::noted() const {
  const auto* words = reinterpret_cast<const uint64_t*>(control_) + 2;
  Note n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&words[n.size()], __ATOMIC_ACQUIRE) != noteCheck(n) || (n[0] == 0 && n[1] == 0)) {
    return std::nullopt;
  }
  return n;
}

size_t Journal::segmentFiles() const {
  MutexLock lock(mutex_);
  return segments_.size() + (spare_ ? 1 : 0);
}

size_t Journal::mappedSegments() const {
  MutexLock lock(mutex_);
  size_t n = 0;
  for (const auto& [number, segment] : segments_) {
    n += ((segment->rw && !segment->released.load()) || segment->ro) ? 1 : 0;
  }
  return n;
}

}  // namespace nuvari
