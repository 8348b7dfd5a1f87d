// The journal: an append-only log in memory-mapped segment files. An entry
// survives a kill of the process the moment append() returns, because the
// kernel keeps the written pages of a shared file mapping when the process
// dies (a power loss is another matter: nothing here calls msync).
//
// Threads: any thread may append, without locks on the common path (one
// atomic reservation, a copy, one store that commits the entry). One reader
// thread reads the entries in order and checkpoints what it has stored
// elsewhere (and removes finished files). The journal's own thread
// "NuvariJournal" prepares the next segment file and maps the pages just
// ahead of the appenders, so that an append rarely takes a page fault; it
// sleeps until appenders need it. The journal owns its files, mappings and
// thread and knows nothing of what the bytes mean.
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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  // Any thread: true when every entry read so far is checkpointed too (none
  // waits between read() and checkpoint(), none is held back by the reader).
  bool allCheckpointed() const { return checkpointed() >= readPublished_.load(std::memory_order_acquire); }
  // The first position of this process's entries: ids below it were
  // written by earlier processes.
  JournalId firstIdOfThisOpen() const { return idOf(firstSegment_, 0); }

  // Reader thread. Every entry before `position` is kept elsewhere now: its
  // space may be reused, and a later open does not read it again. Survives a
  // kill on return. Positions lower than the last checkpoint are ignored.
  void checkpoint(JournalId position);
  JournalId checkpointed() const;

  // Reader thread. Four numbers of the reader's own, kept kill-proof in the
  // control file beside the checkpoint (the event thread notes there how it
  // numbered the entries it is about to store). noted() (any thread) gives
  // the last complete note, or nullopt when none was made or a kill cut one
  // short.
  using Note = std::array<uint64_t, 4>;
  void note(const Note& values);
  std::optional<Note> noted() const;

  // Housekeeping figures (reader thread, tests and diagnostics).
  size_t segmentFiles() const;
  size_t mappedSegments() const;
  uint32_t segmentSize() const { return segmentSize_; }
  // Whether an entry of `length` bytes is small enough to be appended at all
  // (append() refuses larger ones whatever the room).
  bool takesLength(size_t length) const;

  static JournalId idOf(uint32_t segment, uint64_t offset) {
    return (static_cast<uint64_t>(segment) << 24) | (offset >> 3);
  }

 private:
  struct Segment;
  static constexpr size_t kRing = 512;

  Journal(std::string directory, const JournalOptions& options);
  bool start(std::string* why);

  // Creates and maps segment file `number` (0: a spare under a name of its
  // own); nullptr on failure.
  std::unique_ptr<Segment> createSegment(uint32_t number, std::string* why) const;
  // Moves appending from segment `full` to the next one; false when no next
  // segment can be had (append gives 0 then).
  bool rotate(uint32_t full);
  void write(Segment& segment, uint64_t offset, JournalId id, std::string_view bytes);
  // Unmaps the appenders' mapping of every full segment whose entries are
  // all complete.
  void releaseCompleteLocked() REQUIRES(mutex_);

  // Reader helpers.
  Segment* segmentAt(uint32_t number);
  // The next existing segment after `number`, or nullptr.
  Segment* segmentAfter(uint32_t number);
  const uint8_t* readableBase(Segment& segment);
  bool readEarlier(Segment& segment, const std::function<void(const JournalEntry&)>& fn);
  void leaveSegment(Segment& segment);
  void housekeeping();

  // The preparer thread.
  void prepareLoop();
  void prepare();
  void wakePreparer();
  void setHorizonLocked(const Segment& current) REQUIRES(mutex_);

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

  // Appenders past this position wake the preparer (segment, offset).
  std::atomic<uint64_t> horizon_{0};
  std::atomic<bool> prepareRequested_{false};
  std::thread preparer_;
  std::mutex prepareMutex_;
  std::condition_variable prepareCv_;
  bool prepareWanted_ = false;  // guarded by prepareMutex_
  bool stopping_ = false;       // guarded by prepareMutex_
  mutable std::atomic<uint64_t> spareSerial_{0};

  uint32_t firstSegment_ = 0;
  // readPosition() as of the end of the last read(), for any thread.
  std::atomic<JournalId> readPublished_{0};
  // Reader state (reader thread only).
  uint32_t readSeg_ = 0;
  uint64_t readOff_ = 0;
};

}  // namespace nuvari
