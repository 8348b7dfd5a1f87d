// The SQLite-file preference store: values round-trip, survive the store
// object, stay bounded in memory, are shared between "processes" (two
// providers on one groups dir), and damaged files are kept aside.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/sqlite_kv_store.h"
#include "support/sandbox.h"

namespace {

// "<prefix><n>", built by appending (GCC 12 misreports "text" + string at -O3).
std::string numbered(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}


namespace fs = std::filesystem;
using nuvari::List;
using nuvari::Map;
using nuvari::Value;
using nuvari::platform::decodeStoredValue;
using nuvari::platform::encodeStoredValue;
using nuvari::platform::KeyValueStoreProvider;
using nuvari::platform::makeFileKeyValueStoreProvider;

// Binary mode keeps the bytes as they are on disk. A path that can't be opened gives an empty
// string, not an error, so a comparison with the expected bytes is what exposes a missing file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, because an ofstream does not. The stream is a temporary,
// so it is flushed and closed by the end of its statement and a store opened next sees the whole
// file.
void writeAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Files in `dir` whose name starts with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty range, so the result is an
  // empty list and no exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (name.rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Reads a row with a connection of its own, bypassing the store.
std::optional<std::string> rawRead(const std::string& file, const std::string& key) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  // Read-only mode does not create a missing file, so looking at the store from outside can't
  // change what the test is checking. A failed open, a missing table and a missing row all end as
  // nullopt.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        // Encoded values can hold NUL bytes, so the length comes from SQLite and not from a
        // terminator.
        out = std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      }
    }
    // Reached after a failed prepare too. The statement is still null then, and finalizing null
    // does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Gives -1 when the file can't be opened or has no kv table, which keeps that apart from 0 for an
// empty table. A lower-bound check on the result therefore fails in both cases.
int64_t rawCount(const std::string& file) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Inserts into kv without creating it, so a store must have made the file before. The ASSERT
// macros need a void function and leave only this helper; the calling test runs on after a failure
// here.
void rawWrite(const std::string& file, const std::string& key, const std::string& blob) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  // The explicit size lets the blob carry NUL bytes and sequences that no encoder would write.
  sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// One nested value with the awkward cases: a two-byte UTF-8 character and an embedded NUL, both
// ends of the int64 range, an empty map, and a list inside a map. The string length 12 is explicit
// because a plain literal would stop at the NUL: 6 bytes before it, the NUL, then 5 after. The
// minimum is written as a subtraction since its magnitude does not fit a signed 64-bit literal.
Value sampleValue() {
  Map inner{{"z", Value(1)}, {"a", Value(nullptr)}, {"m", Value(List{Value(2.5), Value("x"), Value(false)})}};
  return Value(Map{{"text", Value(std::string("h\xc3\xa9llo\0bytes", 12))},
                   {"neg", Value(int64_t{-9223372036854775807LL - 1})},
                   {"big", Value(int64_t{9223372036854775807LL})},
                   {"d", Value(-0.125)},
                   {"t", Value(true)},
                   {"other", Value::other("2024-05-01T12:00:00Z")},
                   {"inner", Value(std::move(inner))},
                   {"empty", Value(Map{})}});
}

// Gives each test a temporary root of its own and removes it afterwards. Providers are locals of
// the test bodies, so their destructors, which still write, have run before the tree is deleted.
// Only the root is made here; the two directories below it are left to the store.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : root_(nuvari::testing::makeTempDir("nuvari-prefs")) {}
  ~StoreTest() override { nuvari::testing::removeTree(root_); }

  std::string standardDir() const { return root_ + "/prefs"; }
  std::string groupsDir() const { return root_ + "/groups"; }
  std::string standardFile() const { return standardDir() + "/preferences.sqlite"; }
  // Each call builds an independent provider over the same two directories. Destroying one and
  // calling again is how the tests imitate a restart, since nothing cached in memory carries over.
  std::unique_ptr<KeyValueStoreProvider> provider() const {
    return makeFileKeyValueStoreProvider(standardDir(), groupsDir());
  }

  std::string root_;
};

TEST(StoredValueEncoding, RoundTripsEveryKindAndRejectsDamage) {
  const List cases{Value(nullptr), Value(true),  Value(false),         Value(0),           Value(-1),
                   Value(1.0e300), Value(""),    Value(std::string(100000, 'q')), sampleValue(),
                   Value(List{})};
  for (const Value& v : cases) {
    const std::string bytes = encodeStoredValue(v);
    auto back = decodeStoredValue(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  // Every cut-short form, and trailing bytes, are refused.
  const std::string full = encodeStoredValue(sampleValue());
  // Starts at length 0, so empty input has to be refused as well.
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(decodeStoredValue(full.substr(0, n))) << n;
  EXPECT_FALSE(decodeStoredValue(full + "x"));
  // Flipped bytes give some value or none, never a crash.
  for (size_t i = 0; i < full.size(); ++i) {
    // Damages one byte per round from a clean copy, so each position is tried alone and errors do
    // not add up.
    std::string bad = full;
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    (void)decodeStoredValue(bad);
  }
  // A huge count with no bytes behind it, and nesting beyond the limit.
  EXPECT_FALSE(decodeStoredValue(std::string("\x01\x06\xff\xff\xff\xff\x0f", 7)));
  // Nested lists each claiming every byte left as its count (damage found by
  // fuzzing): refused, without room reserved for all of them at every level.
  constexpr size_t kSize = 1 << 16, kLevels = 150;
  // The leading byte comes first, then each level adds one list tag and a three-byte count. At 4
  // bytes a level, 150 levels take 601 of the 65536 bytes.
  std::string claims("\x01");
  for (size_t level = 0; level < kLevels; ++level) {
    // The count equals the bytes that will follow it. On the first round that is 65536 - 1 - 4 =
    // 65531, and each deeper level claims 4 fewer.
    const size_t left = kSize - claims.size() - 4;  // after this tag and its count
    claims += '\x06';
    // Writes the count seven bits at a time, lowest first, with the high bit set on all but the
    // last byte. 65531 becomes fb ff 03. The width stays at three bytes even if fewer would do,
    // which is what the fixed 4 in the line above counts on.
    for (int i = 0; i < 3; ++i) claims += static_cast<char>(((left >> (7 * i)) & 0x7f) | (i < 2 ? 0x80 : 0));
  }
  claims.resize(kSize, '\x00');  // nulls: the innermost list is whole, its parents are not
  EXPECT_FALSE(decodeStoredValue(claims));
  EXPECT_FALSE(decodeStoredValue(std::string("\x01") + std::string(100000, '\x06' /* list */)));
}

TEST_F(StoreTest, ValuesSurviveTheStoreAndTypedReadsConvert) {
  {
    auto p = provider();
    auto& s = p->standard();
    s.set("map", sampleValue());
    // The integer read must take the leading digits and stop at the first letter.
    s.set("digits", Value("42abc"));
    // Blanks, a sign and a zero in front of the letter must not keep this from reading as true.
    s.set("yes", Value("  +0Yes"));
    s.set("gone", Value(1));
    s.remove("gone");
    s.set("null", Value(nullptr));  // the null marker removes
    // No sync: the destructor must commit what the flusher has not.
  }
  // The first provider is gone by now, so these reads can only be answered from the file.
  auto p = provider();
  auto& s = p->standard();
  EXPECT_EQ(s.object("map"), sampleValue());
  EXPECT_EQ(s.getInteger("digits"), 42);
  EXPECT_TRUE(s.getBool("yes"));
  EXPECT_FALSE(s.object("gone"));
  EXPECT_FALSE(s.object("null"));
  // Typed reads of a missing key give zero or false, so only object() can tell a missing key from
  // a stored zero.
  EXPECT_EQ(s.getInteger("absent"), 0);
  EXPECT_EQ(s.getDouble("absent"), 0.0);
  EXPECT_FALSE(s.getBool("absent"));
}

TEST_F(StoreTest, SyncCommitsToTheFileAtOnce) {
  auto p = provider();
  auto& s = p->standard();
  s.set("k", Value("v1"));
  s.sync();
  // The provider is still alive, so its destructor can't have written this row; sync() must have.
  // Comparing with the encoder's output also pins the form of the bytes in the file.
  EXPECT_EQ(rawRead(standardFile(), "k"), encodeStoredValue(Value("v1")));
  s.update("k", [](std::optional<Value>) { return std::optional<Value>(Value("v2")); });
  // Removing a key that was never set must not disturb the commit of the update made just before
  // it.
  s.remove("k2");
  s.sync();
  EXPECT_EQ(rawRead(standardFile(), "k"), encodeStoredValue(Value("v2")));
}

TEST_F(StoreTest, ManyKeysStayCorrectBeyondTheCacheBound) {
  constexpr int kKeys = 6000;
  {
    auto p = provider();
    auto& s = p->standard();
    for (int i = 0; i < kKeys; ++i) s.set(numbered("key-", i), Value(i));
    // However fast the writes come, at most a thousand wait for the flusher,
    // plus the group it may be committing right now: the rest are in the
    // file already.
    EXPECT_GE(rawCount(standardFile()), kKeys - 2000);
    // Read back while most entries have been dropped from the cache.
    for (int i = 0; i < kKeys; i += 7) ASSERT_EQ(s.getInteger(numbered("key-", i)), i);
    // Removes every even key without a sync. Many of them are no longer cached, so the removal has
    // to reach rows that exist only in the file, and the end of the scope has to commit it.
    for (int i = 0; i < kKeys; i += 2) s.remove(numbered("key-", i));
  }
  auto p = provider();
  auto& s = p->standard();
  for (int i = 0; i < kKeys; ++i) {
    auto v = s.object(numbered("key-", i));
    if (i % 2 == 0) ASSERT_FALSE(v) << i;
    else ASSERT_EQ(v, Value(i)) << i;
  }
}

TEST_F(StoreTest, UpdateIsAtomicAcrossThreadsWhileTheCacheChurns) {
  auto p = provider();
  auto& s = p->standard();
  constexpr int kThreads = 8, kEach = 400;
  // Sized before the threads start, so each one appends to its own inner vector without a lock and
  // the outer vector never moves.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int64_t read = 0;
        s.update("counter", [&](std::optional<Value> cur) {
          // The first update finds no value and counts it as 0, so the reads should run from 0
          // upwards.
          read = cur ? cur->integerValue() : 0;
          return std::optional<Value>(Value(read + 1));
        });
        got[t].push_back(read);
        // Unrelated keys push entries out of the cache meanwhile.
        s.set(numbered(numbered("noise-", t) + "-", i), Value(i));
        if (i % 50 == 0) s.sync();
      }
    });
  }
  for (auto& th : threads) th.join();
  // If two threads read the same number, one increment was lost and the set comes out smaller.
  // With 8 threads of 400 updates it must hold 3200 numbers, 0 to 3199, and the counter must end
  // at 3200.
  std::set<int64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(s.getInteger("counter"), kThreads * kEach);
}

TEST_F(StoreTest, AThrowingChangeLeavesTheValue) {
  auto p = provider();
  auto& s = p->standard();
  s.set("k", Value(5));
  // Throws a plain int, so the store can't rely on catching std::exception. The exception must not
  // leave update() either, or the test itself would fail.
  s.update("k", [](std::optional<Value>) -> std::optional<Value> { throw 1; });
  EXPECT_EQ(s.object("k"), Value(5));
  auto& suite = p->suite("group.x");
  suite.set("k", Value(6));
  suite.update("k", [](std::optional<Value>) -> std::optional<Value> { throw 1; });
  EXPECT_EQ(suite.object("k"), Value(6));
}

TEST_F(StoreTest, UndecodableStoredValueReadsAbsentAndCanBeOverwritten) {
  {
    auto p = provider();
    p->standard().set("k", Value(1));
  }
  // The row is well-formed for SQLite and only its value can't be decoded, so the failure arises
  // in the decoder and not in the database. The provider above has created the table and been
  // destroyed before this write.
  rawWrite(standardFile(), "k", std::string("\x01\x07\xff\xff\xff\xff\x0f", 7));
  auto p = provider();
  auto& s = p->standard();
  EXPECT_FALSE(s.object("k"));
  // Writes 1 if the callback saw no value and 100 if it saw one, so the check below shows what
  // update() passed in.
  s.update("k", [](std::optional<Value> cur) { return std::optional<Value>(Value(cur ? 100 : 1)); });
  EXPECT_EQ(s.object("k"), Value(1));
}

// A file that is not a sound database is moved aside and a fresh store
// works, for the standard store and for a suite.
TEST_F(StoreTest, DamagedFilesAreKeptAsideAndAFreshStoreStarts) {
  // A real store file with enough rows to span many pages.
  std::string validBytes;
  {
    // Built in a directory outside prefs and groups, so that clearing those two for each case
    // leaves it alone.
    const std::string donor = root_ + "/donor";
    {
      auto p = makeFileKeyValueStoreProvider(donor, "");
      // Pending writes are committed when the provider goes out of scope, which is why the file is
      // read only after this block.
      for (int i = 0; i < 3000; ++i) p->standard().set(numbered("k", i), Value(std::string(40, 'v')));
    }
    validBytes = readAll(donor + "/preferences.sqlite");
    ASSERT_GT(validBytes.size(), 50000u);
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases run from content that is no database at all to one whose header is intact, so both a
  // failed open and damage deeper in the file have to lead to a fresh store.
  const Case cases[] = {
      {"text file", std::string(5000, 'x')},
      {"random bytes", [] {
         std::string s(8192, '\0');
         // A fixed seed gives the same bytes in every run, so a failure can be repeated.
         uint32_t x = 12345;
         for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         return s;
       }()},
      {"header only", validBytes.substr(0, 100)},
      {"torn in the middle", validBytes.substr(0, validBytes.size() / 2)},
      {"damaged pages", [&] {
         std::string s = validBytes;
         // Leaves the first 12288 bytes whole, so the header still reads as valid. After that
         // every 97th byte is inverted, about 42 in each 4096.
         for (size_t i = 4096 * 3; i < s.size(); i += 97) s[i] = static_cast<char>(~s[i]);
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set aside; otherwise the count of one kept file per directory
    // would be wrong from the second case on.
    nuvari::testing::removeTree(root_ + "/prefs");
    nuvari::testing::removeTree(root_ + "/groups");
    writeAll(standardFile(), c.bytes);
    const std::string suiteFile = groupsDir() + "/" + nuvari::platform::suiteFileName("group.app");
    writeAll(suiteFile, c.bytes);
    {
      auto p = provider();
      for (auto* s : {&p->standard(), &p->suite("group.app")}) {
        // The donor file did hold "k1", so finding it absent shows that no old row is served from
        // the damaged copy.
        EXPECT_FALSE(s->object("k1"));
        s->set("fresh", Value("yes"));
        s->sync();
        EXPECT_EQ(s->object("fresh"), Value("yes"));
      }
    }
    for (const auto& [dir, base] : {std::pair{standardDir(), std::string("preferences.sqlite")},
                                    std::pair{groupsDir(), fs::path(suiteFile).filename().string()}}) {
      auto aside = filesStartingWith(dir, base + ".corrupt-");
      // A WAL file may have been moved along with its database. It is left out here so that the
      // count covers the databases alone.
      aside.erase(std::remove_if(aside.begin(), aside.end(),
                                 [](const std::string& f) { return f.find("-wal") != std::string::npos; }),
                  aside.end());
      ASSERT_EQ(aside.size(), 1u) << dir;
      EXPECT_EQ(readAll(aside[0]), c.bytes);  // kept, unchanged
    }
    // The fresh files are real stores: a new provider reads them back.
    auto again = provider();
    EXPECT_EQ(again->standard().object("fresh"), Value("yes"));
    EXPECT_EQ(again->suite("group.app").object("fresh"), Value("yes"));
  }
}

TEST_F(StoreTest, UncreatableStoreWorksInMemory) {
  // A regular file stands where a parent directory is needed, so neither directory can be created.
  writeAll(root_ + "/file", "not a directory");
  auto p = makeFileKeyValueStoreProvider(root_ + "/file/prefs", root_ + "/file/groups");
  for (auto* s : {&p->standard(), &p->suite("g")}) {
    s->set("k", Value(7));
    // Dereferences without a check, so the value set just before must be held in memory: 7 becomes
    // 8.
    s->update("k", [](std::optional<Value> v) { return std::optional<Value>(Value(v->integerValue() + 1)); });
    s->sync();
    EXPECT_EQ(s->getInteger("k"), 8);
  }
  EXPECT_EQ(readAll(root_ + "/file"), "not a directory");
}

TEST_F(StoreTest, SuiteNamesStayInsideTheGroupsDirAndDoNotCollide) {
  // Covers path traversal, an absolute path, dot names and an empty name. "a/b" and "a_b" would
  // share one file if slashes were merely replaced by underscores.
  const char* names[] = {"../../escape", "/etc/passwd", "..", ".hidden", "a/b", "a_b", "", "group.com.example"};
  std::set<std::string> files;
  for (const char* n : names) {
    const std::string f = nuvari::platform::suiteFileName(n);
    EXPECT_EQ(f.find('/'), std::string::npos) << n;
    EXPECT_NE(f.front(), '.') << n;
    files.insert(f);
  }
  EXPECT_EQ(files.size(), std::size(names));
  EXPECT_EQ(nuvari::platform::suiteFileName("group.com.example"), "group.com.example.sqlite");
  // Long names must be shortened, since file systems limit the length of a single name.
  EXPECT_LE(nuvari::platform::suiteFileName(std::string(5000, 'a')).size(), 130u);

  auto p = provider();
  p->suite("../../escape").set("k", Value(1));
  p->suite("../../escape").sync();
  EXPECT_TRUE(fs::exists(groupsDir() + "/" + nuvari::platform::suiteFileName("../../escape")));
  // Taken literally, the name would climb from the groups directory past the test root. This and
  // the next line look one and two levels up for a file that got out.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escape.sqlite"));
  EXPECT_FALSE(fs::exists(root_ + "/escape.sqlite"));
}

// Two providers on one groups directory stand in for the app and its
// extension, two processes sharing the suite file.
TEST_F(StoreTest, SuiteIsSharedBetweenProcesses) {
  auto app = provider();
  auto extension = makeFileKeyValueStoreProvider(root_ + "/ext-prefs", groupsDir());
  // Both references lead to the same file through separate provider objects, so neither can see
  // the other's memory.
  auto& a = app->suite("group.shared");
  auto& b = extension->suite("group.shared");

  EXPECT_FALSE(b.object("k"));  // cached absence...
  a.set("k", Value("from app"));
  // No sync() comes in between, so a suite write must be visible to the other side as soon as
  // set() returns.
  EXPECT_EQ(b.object("k"), Value("from app"));  // ...dropped once the other side committed
  b.remove("k");
  EXPECT_FALSE(a.object("k"));
  b.set("n", Value(1));
  a.update("n", [](std::optional<Value> v) { return std::optional<Value>(Value(v->integerValue() + 10)); });
  EXPECT_EQ(b.getInteger("n"), 11);
  // The standard stores are not shared.
  app->standard().set("own", Value(1));
  EXPECT_FALSE(extension->standard().object("own"));
}

TEST_F(StoreTest, SuiteGetAndIncrementNeverHandsOutAValueTwice) {
  auto app = provider();
  auto extension = makeFileKeyValueStoreProvider(root_ + "/ext-prefs", groupsDir());
  constexpr int kThreadsPerSide = 3, kEach = 150;
  std::vector<std::vector<int64_t>> got(2 * kThreadsPerSide);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerSide; ++t) {
    // Even threads use the app's store and odd ones the extension's, three each, so updates
    // compete both within a provider and across the two.
    auto& store = (t % 2 ? extension : app)->suite("group.shared");
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Should the callback not run, -1 lands in the results and the check that the smallest
        // value is 0 fails.
        int64_t read = -1;
        store.update("counter", [&](std::optional<Value> cur) {
          read = cur ? cur->integerValue() : 0;
          return std::optional<Value>(Value(read + 1));
        });
        got[t].push_back(read);
        (void)store.object("counter");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 6 threads of 150 updates must read 900 different numbers. Both sides must then report 900, so
  // neither may answer from an outdated cache.
  EXPECT_EQ(all.size(), size_t{2 * kThreadsPerSide * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(app->suite("group.shared").getInteger("counter"), 2 * kThreadsPerSide * kEach);
  EXPECT_EQ(extension->suite("group.shared").getInteger("counter"), 2 * kThreadsPerSide * kEach);
}

}  // namespace
