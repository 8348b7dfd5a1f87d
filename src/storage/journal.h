// The journal: an append-only log in memory-mapped segment files. An entry
// survives a kill of the process the moment append() returns, because the
// kernel keeps the written pages of a shared file mapping when the process
// dies (a power loss is another matter: nothing here calls msync).
//
// Threads: any thread may append, without locks on the common path (one
// atomic reservation, a copy, one release store). One reader thread reads
// the entries in order and checkpoints what it has stored elsewhere; the
// reader also does the file housekeeping (spare segments, unmapping,
// removing finished files). The journal owns its files and mappings and
// knows nothing of what the bytes mean.
//
// On disk: a directory with "control" (the checkpoint) and "seg-<number>"
// files of a fixed size, reserved in full before they are mapped (so that a
// full disk shows as a failed append, never as SIGBUS). Each entry is
// framed by a 16-byte header (commit word, length, CRC-32C) and aligned to
// 8 bytes; the commit word names the entry's own position and is written
// last, so a torn, half-written or stale entry is never taken for a whole
// one. Entries left by an earlier process are checked by their checksum and
// read in order; a damaged one is skipped without losing those around it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace nuvari {

// The position of an entry (segment number and offset). Positions grow with
// every append, also across processes using the same directory, so an id
// names one entry for the life of the journal. 0 is no entry.
using JournalId = uint64_t;

struct JournalOptions {
  // Bytes per segment file: a multiple of 4096, at most 64 MiB.
  uint32_t segmentSize = 1u << 20;
  // Segment files kept at most (those still to be read, the one being
  // written and one spare). When the reader falls this far behind, append()
  // gives 0 instead of waiting.
  uint32_t maxSegments = 128;
};

struct JournalEntry {
  JournalId id = 0;
  std::string_view bytes;  // valid during the callback only
  bool earlier = false;    // written before this open (by an earlier process)
};

class Journal {
 public:
  // Opens the journal in `directory` (created when missing) and starts a new
  // segment for this process. Entries of earlier processes that were not
  // checkpointed are read first. nullptr when the directory, a file or its
  // space cannot be had, or another process holds the journal; `why` (when
  // given) then says what failed. Blocks on the file system.
  static std::unique_ptr<Journal> open(const std::string& directory, const JournalOptions& options = {},
                                       std::string* why = nullptr);
  // Unmaps and closes; the files stay as they are (as after a kill).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Any thread. Appends `bytes` as one entry and returns its id; the entry
  // is kill-proof on return. 0 when it cannot be kept: larger than a quarter
  // of a segment, the reader too far behind, or no space for a new segment.
  // Never waits for the reader; when a segment is full and no spare is
  // ready, creates the next segment file itself.
  JournalId append(std::string_view bytes);

  // Reader thread. Calls `fn` for each entry after the read position, in
  // order, at most `max` of them, and returns how many. Stops early at an
  // entry of this process that is reserved but not yet complete (its append
  // has not returned yet). Also does the housekeeping.
  size_t read(size_t max, const std::function<void(const JournalEntry&)>& fn);
  // The position after the last entry read.
  JournalId readPosition() const { return idOf(readSeg_, readOff_); }
  // Any thread: true when the reader has read every entry appended so far
  // (as of its last read()).
  bool allRead() const;
  // The first position of this process's entries: ids below it were
  // written by earlier processes.
  JournalId firstIdOfThisOpen() const { return idOf(firstSegment_, 0); }

  // Reader thread. Every entry before `position` is kept elsewhere now: its
  // space may be reused, and a later open does not read it again. Survives a
  // kill on return. Positions lower than the last checkpoint are ignored.
  void checkpoint(JournalId position);
  JournalId checkpointed() const;

  // Housekeeping figures (reader thread, tests and diagnostics).
  size_t segmentFiles() const;
  size_t mappedSegments() const;
  uint32_t segmentSize() const { return segmentSize_; }

  static JournalId idOf(uint32_t segment, uint64_t offset) {
    return (static_cast<uint64_t>(segment) << 24) | (offset >> 3);
  }

 private:
  struct Segment;
  static constexpr size_t kRing = 512;

  Journal(std::string directory, const JournalOptions& options);
  bool start(std::string* why);

  // Creates and maps segment file `number`; nullptr on failure.
  std::unique_ptr<Segment> createSegment(uint32_t number, std::string* why) const;
  // Moves appending from segment `full` to the next one; false when no next
  // segment can be had (append gives 0 then).
  bool rotate(uint32_t full);
  void write(Segment& segment, uint64_t offset, JournalId id, std::string_view bytes);

  // Reader helpers.
  Segment* segmentAt(uint32_t number);
  // The next existing segment after `number`, or nullptr.
  Segment* segmentAfter(uint32_t number);
  const uint8_t* readableBase(Segment& segment);
  bool readEarlier(Segment& segment, const std::function<void(const JournalEntry&)>& fn);
  void leaveSegment(Segment& segment);
  void housekeeping();

  const std::string directory_;
  const uint32_t segmentSize_;
  const uint32_t maxSegments_;
  const uint64_t maxEntry_;

  int controlFd_ = -1;
  uint8_t* control_ = nullptr;  // mapped control file

  // Next free position: segment number (high 32 bits) and offset.
  alignas(64) std::atomic<uint64_t> pos_{0};
  // Live segments by number modulo kRing, for appenders (no lock).
  std::array<std::atomic<Segment*>, kRing> ring_{};

  mutable Mutex mutex_;  // rotation, spare, the segment table
  std::map<uint32_t, std::unique_ptr<Segment>> segments_ GUARDED_BY(mutex_);
  std::unique_ptr<Segment> spare_ GUARDED_BY(mutex_);
  int64_t lastFailure_ GUARDED_BY(mutex_) = 0;  // steady ns of the last failed creation

  uint32_t firstSegment_ = 0;
  // readPosition() as of the end of the last read(), for any thread.
  std::atomic<JournalId> readPublished_{0};
  // Reader state (reader thread only).
  uint32_t readSeg_ = 0;
  uint64_t readOff_ = 0;
};

}  // namespace nuvari
