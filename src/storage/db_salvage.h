// Salvage of a damaged SQLite file: every row that SQLite can still read is
// copied, table by table, into a new file, skipping the rows whose pages
// cannot be read. Used by the event database when it finds its file damaged
// at open; runs on the opening thread and touches no shared state.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace nuvari::salvage {

// Limits that keep a salvage finite on any damage (a b-tree that loops, a
// huge file): it stops, keeping what it copied, when either is reached.
struct Budget {
  int64_t maxSteps = 4'000'000;  // statement steps over the damaged copy
  std::chrono::milliseconds maxTime{5000};
};

struct Outcome {
  bool built = false;       // `target` was written and holds the salvaged tables
  int tables = 0;           // tables recreated in `target`
  int64_t rows = 0;         // rows copied
  int64_t damagedRuns = 0;  // stretches of unreadable rows skipped
  bool exhausted = false;   // the budget ended the salvage early
};

// Copies `damaged` and its "-wal" aside and reads that copy, so the damaged
// file itself is never written. Builds `target` (replaced when present) with
// the tables of the damaged file, created by their stored CREATE statements,
// and their readable rows in row id order, in one transaction. `built` is
// false, and `target` absent, when nothing could be read (no readable
// schema) or the new file could not be written. Never throws; blocks.
Outcome salvageFile(const std::string& damaged, const std::string& target, const Budget& budget = {});

// Whether SQLite's page check finds the open file's b-tree pages sound.
// False only when the check reports damage (or the file is no database);
// a check that could not run (busy, I/O error, out of time) counts as
// sound. Reads the whole file; blocks.
bool pagesLookSound(sqlite3* db, std::chrono::milliseconds maxTime = std::chrono::milliseconds(3000));

}  // namespace nuvari::salvage
