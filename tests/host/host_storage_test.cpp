// End to end with storage the library cannot use: a data root that is a
// file, a read-only data root (over an install that worked before) and a
// full disk. The session start and the events still reach the stand-in
// service, delivered from memory, and the diagnostics say that storage is
// unusable, where and why, once rather than once per report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/host_fixture.h"
#include "support/storage_faults.h"

namespace nuvari::testing {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class HostStorageTest : public HostTest {
 protected:
  std::string data() const { return dir_ + "/data"; }

  // A launch on the spoiled data root: its start and both events arrive,
  // and the log warns once that storage is unusable, with the data root's
  // directory and `reason`.
  void expectDeliveredFromMemory(const std::string& reason) {
    std::filesystem::remove(dir_ + "/stderr");
    ASSERT_TRUE(service_->reset());
    // After the session timeout: a new session start is due.
    const HostRun r =
        run("start\nevent first\nevent second level=3\nwait-delivered 30\n", "--verbose --clock-advance 100");
    ASSERT_EQ(r.status, 0) << stderrText();

    const std::vector<std::string> sessions = startedSessions();
    ASSERT_EQ(sessions.size(), 1u) << stderrText();
    const std::vector<json> events = eventQueries();
    ASSERT_EQ(events.size(), 2u) << stderrText();
    EXPECT_EQ(events[0].value("n", ""), "first");
    EXPECT_EQ(events[1].value("n", ""), "second");
    for (const json& e : events) EXPECT_EQ(e.value("s", ""), sessions[0]);

    const std::string log = stderrText();
    EXPECT_EQ(occurrences(log, "storage is unusable"), 1u) << log;
    const size_t line = log.find("log warn: storage is unusable");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string warning = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(warning.find(data() + "/Library/Application Support"), std::string::npos) << warning;
    EXPECT_NE(warning.find(reason), std::string::npos) << warning;
    EXPECT_NE(warning.find("kept in memory only"), std::string::npos) << warning;
    // The file names made from the secret are never named.
    EXPECT_EQ(log.find("Nuvari_"), std::string::npos) << log;
    // Each report says at the debug level that it lives in memory only.
    bool named = false;
    for (size_t at = log.find("event 'second'"); at != std::string::npos && !named;
         at = log.find("event 'second'", at + 1)) {
      named = log.substr(at, log.find('\n', at) - at).find("kept in memory only") != std::string::npos;
    }
    EXPECT_TRUE(named) << log;
  }
};

TEST_F(HostStorageTest, DataRootThatIsAFile) {
  std::ofstream(data()) << "not a directory";
  expectDeliveredFromMemory("cannot be opened");
}

TEST_F(HostStorageTest, ReadOnlyDataRootOverAnEarlierInstall) {
  // A launch that could store, then the whole data root turns read-only.
  ASSERT_EQ(run("start\nevent earlier\nwait-delivered 30\nbackground\n").status, 0) << stderrText();
  ASSERT_EQ(eventQueries().size(), 1u);
  StorageFault fault;
  if (const std::string why = fault.readOnly(data()); !why.empty())
    GTEST_SKIP() << "no read-only root: " << why;
  expectDeliveredFromMemory("read");
}

TEST_F(HostStorageTest, FullDisk) {
  std::filesystem::create_directories(data());
  StorageFault fault;
  if (const std::string why = fault.smallFileSystem(data(), 256 * 1024); !why.empty()) {
    GTEST_SKIP() << "no small file system to fill: " << why;
  }
  ASSERT_TRUE(StorageFault::fill(data() + "/filler"));
  expectDeliveredFromMemory("full");
}

}  // namespace
}  // namespace nuvari::testing
