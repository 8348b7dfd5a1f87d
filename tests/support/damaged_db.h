// Damage done to a closed SQLite file on purpose, and the facts about its
// pages that a test needs to know what the damage costs: which leaf pages a
// table has and how many rows each holds. Test thread only; the file must
// not be open elsewhere while it is damaged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nuvari::testing {

struct LeafPage {
  int64_t page = 0;
  int64_t rows = 0;
};

// The leaf pages of `table` in key order (from SQLite's page statistics);
// empty when the file cannot be read.
inline std::vector<LeafPage> leafPagesOf(const std::string& path, const std::string& table) {
  std::vector<LeafPage> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path", -1,
            &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)});
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// The page number of the root of `table`, 0 when unknown.
inline int64_t rootPageOf(const std::string& path, const std::string& table) {
  int64_t root = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?1", -1, &s, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) root = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return root;
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytesAt(const std::string& path, int64_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The page size from the file header (offset 16, big-endian; 1 is 65536).
inline int64_t pageSizeOf(const std::string& path) {
  const std::string header = fileBytes(path).substr(0, 100);
  if (header.size() < 18) return 0;
  const int64_t size = (static_cast<uint8_t>(header[16]) << 8) | static_cast<uint8_t>(header[17]);
  return size == 1 ? 65536 : size;
}

// Bytes no SQLite page starts with: the first byte is no page type.
inline std::string garbage(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 0x2545F491u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  if (n) bytes[0] = '\x7f';
  return bytes;
}

// Overwrites the page `page` (1-based) with garbage.
inline void overwritePage(const std::string& path, int64_t page) {
  const int64_t size = pageSizeOf(path);
  writeBytesAt(path, (page - 1) * size, garbage(static_cast<size_t>(size)));
}

// Makes the right-most child of the interior page `page` point back at
// `target`, so that descending from `page` runs in a loop.
inline void pointRightChildAt(const std::string& path, int64_t page, int64_t target) {
  const int64_t size = pageSizeOf(path);
  const std::string pointer{static_cast<char>(target >> 24), static_cast<char>(target >> 16),
                            static_cast<char>(target >> 8), static_cast<char>(target)};
  writeBytesAt(path, (page - 1) * size + 8, pointer);  // page header: right-most pointer at offset 8
}

}  // namespace nuvari::testing
