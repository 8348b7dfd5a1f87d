// The journal alone: entries survive a SIGKILL of the process that wrote
// them, a torn or damaged entry costs only itself, what was not checkpointed
// is read again, segments rotate and are removed under load from many
// appenders, stale bytes in a file are never taken for entries, and a full
// disk gives a defined result without losing what was already appended.
#include "storage/journal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace nuvari::testing {
namespace {

struct Read {
  JournalId id;
  std::string bytes;
  bool earlier;
};

std::vector<Read> readAll(Journal& journal, size_t max = SIZE_MAX) {
  std::vector<Read> out;
  while (out.size() < max) {
    const size_t n = journal.read(std::min<size_t>(64, max - out.size()), [&](const JournalEntry& e) {
      out.push_back({e.id, std::string(e.bytes), e.earlier});
    });
    if (n == 0) break;
  }
  return out;
}

std::string payload(int n) { return "entry-" + std::to_string(n) + std::string(static_cast<size_t>(n % 37), 'x'); }

std::string segmentPath(const std::string& dir, JournalId id) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%010u", static_cast<uint32_t>(id >> 24));
  return dir + "/" + name;
}
uint64_t offsetOf(JournalId id) { return (id & 0xFFFFFF) << 3; }

void patchFile(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `body` in a child process that ends by SIGKILL (or by exit when the
// body returns false); returns the child's wait status.
template <typename Body>
int inKilledChild(Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!body()) _exit(3);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir("nuvari-journal") + "/journal"; }
  void TearDown() override { removeTree(std::filesystem::path(dir_).parent_path().string()); }

  // A child appends `count` entries and is killed the moment the last
  // append returned; returns their ids as the child saw them (through a
  // pipe, written before each append returns to the loop).
  std::vector<JournalId> killedWriter(int count, JournalOptions options = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int status = inKilledChild([&] {
      close(fds[0]);
      std::unique_ptr<Journal> journal = Journal::open(dir_, options);
      if (!journal) return false;
      for (int i = 0; i < count; ++i) {
        const JournalId id = journal->append(payload(i));
        if (write(fds[1], &id, sizeof id) != sizeof id) return false;
      }
      return true;
    });
    close(fds[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<JournalId> ids;
    JournalId id;
    while (::read(fds[0], &id, sizeof id) == sizeof id) ids.push_back(id);
    close(fds[0]);
    return ids;
  }

  std::string dir_;
};

TEST_F(JournalTest, EntriesComeBackInOrderAndACheckpointEndsThem) {
  auto journal = Journal::open(dir_);
  ASSERT_TRUE(journal);
  std::vector<JournalId> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(journal->append(payload(i)));
  ids.push_back(journal->append(""));  // an empty entry is an entry
  std::vector<Read> got = readAll(*journal);
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].bytes, payload(i));
    EXPECT_EQ(got[i].id, ids[i]);
    EXPECT_FALSE(got[i].earlier);
    if (i > 0) {
      EXPECT_GT(got[i].id, got[i - 1].id);
    }
  }
  EXPECT_EQ(got[100].bytes, "");
  EXPECT_GE(journal->readPosition(), ids.back());
  EXPECT_TRUE(readAll(*journal).empty());

  // Too large for any segment: refused, and the journal goes on.
  EXPECT_EQ(journal->append(std::string(journal->segmentSize() / 2, 'z')), 0u);
  EXPECT_NE(journal->append("after"), 0u);
  journal->checkpoint(journal->readPosition());
  journal.reset();
  auto again = Journal::open(dir_);
  ASSERT_TRUE(again);
  std::vector<Read> left = readAll(*again);
  ASSERT_EQ(left.size(), 1u) << "only what came after the checkpoint";
  EXPECT_EQ(left[0].bytes, "after");
  EXPECT_TRUE(left[0].earlier);
  EXPECT_GT(again->firstIdOfThisOpen(), left[0].id);
}

TEST_F(JournalTest, WhatAKilledProcessAppendedIsReadByTheNextOneUntilCheckpointed) {
  const std::vector<JournalId> ids = killedWriter(500);
  ASSERT_EQ(ids.size(), 500u);
  for (int round = 0; round < 2; ++round) {
    // Read without a checkpoint: the next open reads the same again.
    auto journal = Journal::open(dir_);
    ASSERT_TRUE(journal);
    std::vector<Read> got = readAll(*journal);
    ASSERT_EQ(got.size(), 500u) << "round " << round;
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(got[i].bytes, payload(i));
      EXPECT_EQ(got[i].id, ids[i]);
      EXPECT_TRUE(got[i].earlier);
    }
  }
  {
    auto journal = Journal::open(dir_);
    ASSERT_TRUE(journal);
    // Half of it stored elsewhere, then the process ends.
    readAll(*journal, 250);
    journal->checkpoint(journal->readPosition());
  }
  auto journal = Journal::open(dir_);
  ASSERT_TRUE(journal);
  std::vector<Read> got = readAll(*journal);
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got.front().bytes, payload(250));
}

TEST_F(JournalTest, ATornOrDamagedEntryIsDroppedAndTheOthersAreKept) {
  const std::vector<JournalId> ids = killedWriter(200);
  ASSERT_EQ(ids.size(), 200u);
  // Entry 150: one payload byte changed (its checksum no longer holds).
  patchFile(segmentPath(dir_, ids[150]), offsetOf(ids[150]) + 16 + 2, "#");
  // Entry 199, the last: half written when the process died — its payload
  // is cut (zeros), the commit word already there.
  const std::string last = payload(199);
  patchFile(segmentPath(dir_, ids[199]), offsetOf(ids[199]) + 16 + last.size() / 2,
            std::string(last.size() - last.size() / 2, '\0'));
  // Entry 60: never finished at all (no commit word): a hole.
  patchFile(segmentPath(dir_, ids[60]), offsetOf(ids[60]), std::string(8, '\0'));

  auto journal = Journal::open(dir_);
  ASSERT_TRUE(journal);
  std::vector<Read> got = readAll(*journal);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    if (i != 60 && i != 150 && i != 199) expected.push_back(payload(i));
  }
  std::vector<std::string> bytes;
  for (const Read& r : got) bytes.push_back(r.bytes);
  EXPECT_EQ(bytes, expected);
}

TEST_F(JournalTest, StaleBytesOfAnotherSegmentAreNeverTakenForEntries) {
  const std::vector<JournalId> ids = killedWriter(50);
  ASSERT_EQ(ids.size(), 50u);
  // A later segment file holding an old segment's bytes (as a reused file
  // would): its commit words name other positions.
  const std::string old = segmentPath(dir_, ids[0]);
  const std::string later = segmentPath(dir_, ids[0] + (JournalId{5} << 24));
  std::filesystem::copy_file(old, later);
  auto journal = Journal::open(dir_);
  ASSERT_TRUE(journal);
  EXPECT_EQ(readAll(*journal).size(), 50u) << "the copy adds nothing";
}

TEST_F(JournalTest, ManyAppendersAndAReaderRotateThroughFewSegments) {
  JournalOptions options;
  options.segmentSize = 8192;
  options.maxSegments = 6;
  auto journal = Journal::open(dir_, options);
  ASSERT_TRUE(journal);
  constexpr int kThreads = 8, kPerThread = 4000;
  std::atomic<bool> stop{false};
  std::atomic<size_t> mostFiles{0};
  std::vector<Read> got;
  std::thread reader([&] {
    for (;;) {
      const bool last = stop.load();
      const size_t n = journal->read(256, [&](const JournalEntry& e) { got.push_back({e.id, std::string(e.bytes), e.earlier}); });
      journal->checkpoint(journal->readPosition());
      mostFiles = std::max(mostFiles.load(), journal->segmentFiles());
      if (n == 0) {
        if (last) break;
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::vector<JournalId>> appended(kThreads);
  std::vector<int> refused(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string bytes = std::to_string(t) + ":" + std::to_string(i);
        JournalId id;
        // Refused while the reader is too far behind; this caller waits.
        while ((id = journal->append(bytes)) == 0) {
          ++refused[t];
          std::this_thread::yield();
        }
        appended[t].push_back(id);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  // Every accepted entry read exactly once, each thread's in its order.
  std::map<JournalId, std::string> byId;
  for (const Read& r : got) EXPECT_TRUE(byId.emplace(r.id, r.bytes).second) << "read twice: " << r.bytes;
  size_t accepted = 0;
  for (int t = 0; t < kThreads; ++t) {
    accepted += appended[t].size();
    int lastIndex = -1;
    for (JournalId id : appended[t]) {
      auto it = byId.find(id);
      ASSERT_NE(it, byId.end());
      const std::string& bytes = it->second;
      const size_t colon = bytes.find(':');
      ASSERT_EQ(bytes.substr(0, colon), std::to_string(t));
      const int index = std::stoi(bytes.substr(colon + 1));
      EXPECT_GT(index, lastIndex);
      lastIndex = index;
    }
  }
  EXPECT_EQ(got.size(), accepted);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i].id, got[i - 1].id);
  EXPECT_EQ(accepted, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_LE(mostFiles.load(), options.maxSegments);
  // 32,000 entries went through a handful of 8 KiB files.
  EXPECT_GT(got.back().id >> 24, (got.front().id >> 24) + 20);
  EXPECT_LE(journal->segmentFiles(), 3u);
}

TEST_F(JournalTest, OneProcessAtATime) {
  auto first = Journal::open(dir_);
  ASSERT_TRUE(first);
  std::string why;
  EXPECT_FALSE(Journal::open(dir_, {}, &why));
  EXPECT_NE(why.find("in use"), std::string::npos) << why;
  first.reset();
  EXPECT_TRUE(Journal::open(dir_));
}

TEST_F(JournalTest, APathThatIsAFileGivesNoJournal) {
  const std::string file = std::filesystem::path(dir_).parent_path().string() + "/plain";
  std::ofstream(file) << "x";
  std::string why;
  EXPECT_FALSE(Journal::open(file + "/journal", {}, &why));
  EXPECT_FALSE(why.empty());
}

// A tiny file system of its own: mounted in a private mount namespace of a
// child process (needs root), so that nothing outside sees it.
TEST_F(JournalTest, AFullDiskRefusesAppendsAndKeepsWhatWasAppended) {
  const std::string mountPoint = std::filesystem::path(dir_).parent_path().string() + "/tiny";
  std::filesystem::create_directories(mountPoint);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto report = [&](const std::string& text) {
      if (write(fds[1], text.data(), text.size()) < 0) _exit(5);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nuvari-tiny", mountPoint.c_str(), "tmpfs", 0, "size=96k") != 0) {
      report("skip");
      _exit(0);
    }
    // Another file takes a third of the disk; it goes later to make room.
    const std::string filler = mountPoint + "/filler";
    {
      std::ofstream out(filler, std::ios::binary);
      out << std::string(32768, 'f');
    }
    JournalOptions options;
    options.segmentSize = 16384;
    const std::string dir = mountPoint + "/journal";
    std::vector<std::string> kept;
    {
      auto journal = Journal::open(dir, options);
      if (!journal) {
        report("no journal on a tiny disk with room");
        _exit(1);
      }
      int refused = 0;
      for (int i = 0; i < 2000 && refused < 50; ++i) {
        const std::string bytes = payload(i);
        if (journal->append(bytes) != 0) {
          kept.push_back(bytes);
        } else {
          ++refused;
        }
      }
      if (refused == 0 || kept.empty()) {
        report("the disk never filled");
        _exit(1);
      }
      std::vector<std::string> got;
      for (const Read& r : readAll(*journal)) got.push_back(r.bytes);
      if (got != kept) {
        report("the full disk lost appended entries");
        _exit(1);
      }
    }
    // No room for a new segment: a process cannot open the journal, unless
    // the first one left an unused spare segment, which the open gives back
    // and so finds the room. Either way nothing appended is lost.
    if (auto again = Journal::open(dir, options)) {
      std::vector<std::string> got;
      for (const Read& r : readAll(*again)) got.push_back(r.bytes);
      if (got != kept) {
        report("an open on the full disk lost entries");
        _exit(1);
      }
    }
    // With space freed it opens and finds every accepted entry.
    std::filesystem::remove(filler);
    auto journal = Journal::open(dir, options);
    if (!journal) {
      report("no journal after room was made");
      _exit(1);
    }
    std::vector<std::string> got;
    for (const Read& r : readAll(*journal)) got.push_back(r.bytes);
    report(got == kept ? "ok " + std::to_string(kept.size()) : "lost entries after the reopen");
    _exit(got == kept ? 0 : 1);
  }
  close(fds[1]);
  char buf[256] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (text == "skip") GTEST_SKIP() << "needs root to mount a tiny tmpfs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text.rfind("ok ", 0), 0u) << text;
}

}  // namespace
}  // namespace nuvari::testing
