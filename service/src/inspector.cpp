/*
 * Answers the inspector page's calls: its static files, JSON views of the recorded requests and a
 * download of them. The list and install views work on a private copy, in which compact rows are
 * taken from the Recorder through a cursor and folded into tallies per install. Those views first
 * catch the copy up and then read it under mutex_, while single-request lookups and the export
 * read the Recorder directly. Filtered lists are kept as positions into the rows, so whatever
 * removes rows from the front must also drop those lists. The answers built from the copy carry a
 * generation number that grows when the Recorder was reset, which tells a client that the rows it
 * holds are out of date.
 */
#include "inspector.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace nuvari::service {

namespace {

using json = nlohmann::json;

// Rows kept, like the Recorder's records; past it the oldest tenth goes.
constexpr size_t kMaxRows = 200000;
// Upper bound for a page of rows and for a page of a session's arrivals, whatever limit the client
// asks for.
constexpr uint64_t kMaxPage = 1000;
// Records copied from the Recorder per hold of its lock.
constexpr size_t kCopyChunk = 2000;
// Records written per hold of the Recorder's lock while exporting.
constexpr size_t kExportChunk = 200;
// Number of different filters whose matching row positions are remembered; a further one pushes
// out the least recently used.
constexpr size_t kFilterCaches = 4;
// An install's view lists this many duplicates and gaps, and the arrivals of
// its latest this many sessions.
constexpr size_t kMaxListed = 1000;
constexpr size_t kSessionsShown = 20;

// Recorded values can hold bytes that are not valid UTF-8. The replace handler writes a substitute
// character for them, where the default handler would throw and lose the whole answer.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which plain char can give for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Both arguments must already be lowercase. An empty needle matches anything, which is how an
// unset filter field lets a row through.
bool containsLower(const std::string& haystackLower, const std::string& needleLower) {
  return needleLower.empty() || haystackLower.find(needleLower) != std::string::npos;
}

// Values that are not strings come back as their JSON text, so the number 5 gives "5". An absent
// key and an empty string both give an empty result, and callers cannot tell them apart.
std::string stringOf(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return it->is_string() ? it->get<std::string>() : dumpJson(*it);
}

// Takes JSON numbers and also text that is a number to its last character, since query values may
// arrive as strings: "12.5" gives 12.5, while "12x" and "" give nothing.
std::optional<double> numberOf(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0') return d;
  }
  return std::nullopt;
}

// A decimal parameter; `fallback` when absent or not a plain number.
uint64_t numberParam(const httplib::Request& req, const char* key, uint64_t fallback) {
  if (!req.has_param(key)) return fallback;
  const std::string text = req.get_param_value(key);
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so the
  // conversion below cannot overflow. A sign, a space or a longer number gives the fallback, not
  // an error.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::optional<int64_t> parseIndex(const std::string& text) {
  // Eighteen digits always fit in int64_t, and signs are refused, so a parsed index is never
  // negative and adding 1 to it cannot overflow.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Distinct indexes, those that came more than once, and the runs missing
// between the lowest and the highest (the first kMaxListed of each).
json indexSummary(const std::map<int64_t, int>& counts) {
  json duplicates = json::array();
  json gaps = json::array();
  std::optional<int64_t> previous;
  for (const auto& [index, n] : counts) {
    if (n > 1 && duplicates.size() < kMaxListed) duplicates.push_back(json{{"index", index}, {"arrivals", n}});
    // Relies on the map's ascending order. With indexes 3, 4 and 8, reaching 8 while previous is 4
    // adds the run [5, 7].
    if (previous && index > *previous + 1 && gaps.size() < kMaxListed) {
      gaps.push_back(json::array({*previous + 1, index - 1}));
    }
    previous = index;
  }
  // "distinct" is the full number of indexes even where the two lists were cut at kMaxListed. With
  // no indexes at all, "min" and "max" are left out.
  json out{{"distinct", counts.size()}, {"duplicates", std::move(duplicates)}, {"gaps", std::move(gaps)}};
  if (!counts.empty()) {
    out["min"] = counts.begin()->first;
    out["max"] = counts.rbegin()->first;
  }
  return out;
}

// Counts one arrival of `index`, keeping the number of indexes that came more
// than once and of runs missing between the lowest and highest up to date
// (looking at the neighbours only, so that a list of installs stays cheap).
void tally(std::map<int64_t, int>& counts, int64_t index, size_t& duplicates, size_t& gaps) {
  auto [it, added] = counts.try_emplace(index, 0);
  // Counts an index once, on its second arrival; a third or later one changes nothing here.
  if (++it->second == 2) ++duplicates;
  // An index that was already present leaves the runs between its neighbours as they were.
  if (!added) return;
  const bool hasLower = it != counts.begin();
  const bool hasHigher = std::next(it) != counts.end();
  const int64_t lower = hasLower ? std::prev(it)->first : 0;
  const int64_t higher = hasHigher ? std::next(it)->first : 0;
  // With 3 and 8 present there is one gap. If 5 arrives, that gap is taken off and [4, 4] and [6,
  // 7] are added, making two; if 4 arrives instead, only [5, 7] is added and the count stays at
  // one. A new lowest or highest index has one neighbour and can only add a gap.
  if (hasLower && hasHigher && higher > lower + 1) --gaps;  // the run it falls into
  if (hasLower && index > lower + 1) ++gaps;
  if (hasHigher && higher > index + 1) ++gaps;
}

void securityHeaders(httplib::Response& res) {
  // Recorded values are shown as text by the page's script; the policy keeps
  // any markup that slipped through from running or loading anything.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

// These answers change as requests come in, so no-store keeps a browser or proxy from showing an
// old one.
void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(body), "application/json; charset=utf-8");
}

std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// Name and install are lowercased here because matches() looks for them in lowercase text. The
// other three fields are compared exactly and stay as given. An absent parameter becomes empty,
// which means no condition.
InspectorFilter filterOf(const httplib::Request& req) {
  InspectorFilter f;
  f.endpoint = param(req, "endpoint");
  f.verdict = param(req, "verdict");
  f.prefix = param(req, "prefix");
  f.name = lower(param(req, "name"));
  f.install = lower(param(req, "install"));
  return f;
}

}  // namespace

// Each part is preceded by its length so that different filters cannot give the same key by
// running together. Only endpoint "event" set gives "5:event0:0:0:0:". The export also compares
// this key with that of an empty filter to see whether it has to filter at all.
std::string InspectorFilter::key() const {
  std::string k;
  for (const std::string* part : {&endpoint, &verdict, &prefix, &name, &install}) {
    k += std::to_string(part->size());
    k += ':';
    k += *part;
  }
  return k;
}

// Copies out of the record what the lists and tallies need, so a row stays usable after the
// Recorder has dropped the record. It touches no shared state, and both sync() and the export call
// it from inside their record visitors.
Inspector::Row Inspector::rowOf(const RequestRecord& r) {
  Row row;
  row.id = r.id;
  row.time = r.time;
  row.method = r.method;
  row.path = r.path;
  row.endpoint = r.endpoint;
  row.prefix = r.prefix;
  row.account = r.account;
  row.installId = r.installId;
  row.reason = r.reason;
  row.eventIndex = r.eventIndex;
  row.action = r.answer.action;
  row.httpStatus = r.answer.httpStatus;
  row.accepted = r.accepted;
  row.scripted = r.answer.scripted;
  row.session = stringOf(r.query, "s");
  row.sequence = stringOf(r.query, "seq");
  if (r.endpoint == "start") {
    row.note = "session " + row.session;
  } else if (r.endpoint == "opengdpr") {
    row.note = "op " + stringOf(r.query, "op");
  } else if (r.endpoint == "set_device_for_custom_id") {
    row.note = "custom user id " + stringOf(r.query, "custom_user_id");
  }
  if (r.endpoint == "event") {
    const json* batch = nullptr;
    if (auto b = r.decoded.find("batch"); b != r.decoded.end() && b->is_object()) {
      if (auto e = b->find("entries"); e != b->end() && e->is_array()) batch = &*e;
    }
    // A decoded batch gives one member per entry, numbered from 0, and an empty one gives none. If
    // the batch is absent or not shaped as expected, the request counts as a single event
    // described by its query, and position -1 marks that.
    if (batch) {
      int position = 0;
      for (const json& entry : *batch) {
        row.members.push_back(
            Member{stringOf(entry, "n"), stringOf(entry, "s"), numberOf(entry, "t"), position++});
      }
    } else {
      row.members.push_back(Member{stringOf(r.query, "n"), row.session, numberOf(r.query, "t"), -1});
    }
  }
  for (const Member& m : row.members) {
    row.namesLower += lower(m.name);
    // The line break keeps a search from matching across two names: "ab" and "cd" are stored as
    // "ab\ncd\n", so "bc" is not found.
    row.namesLower += '\n';
  }
  return row;
}

// Brings rows_ and installs_ up to date with the Recorder. syncMutex_ is held throughout, so one
// thread at a time moves cursor_ and rows are appended in the order they were visited. mutex_ is
// taken inside it, and only for merging, so that readers can work while records are copied.
// Callers must not hold mutex_ when they call this, or they would deadlock.
void Inspector::sync() {
  std::lock_guard<std::mutex> syncLock(syncMutex_);
  for (;;) {
    std::vector<Row> fresh;
    bool wasReset = false;
    const size_t n = recorder_.visitAppended(
        cursor_, kCopyChunk,
        [&](const RequestRecord& r) { fresh.push_back(rowOf(r)); },
        &wasReset);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // After a reset the old rows, tallies and caches describe records that are gone. They are
      // cleared before the fresh rows are appended, so the fresh ones survive.
      if (wasReset) {
        ++generation_;
        rows_.clear();
        installs_.clear();
        caches_.clear();
      }
      for (Row& row : fresh) {
        rows_.push_back(std::move(row));
        account(rows_.back());
      }
      // Erasing from the front shifts the position of each remaining row, so the caches, which
      // store positions, must go. The tallies cannot have rows subtracted from them, so they are
      // rebuilt from what is left. Dropping a tenth at once, 20000 rows, keeps this costly step
      // rare. The generation does not change here.
      if (rows_.size() > kMaxRows) {
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(kMaxRows / 10));
        installs_.clear();
        caches_.clear();
        for (const Row& row : rows_) account(row);
      }
    }
    // A full chunk may mean that more records are waiting, so the loop goes round again; a shorter
    // one means the copy has caught up.
    if (n < kCopyChunk) return;
  }
}

void Inspector::account(const Row& row) {
  // Every accepted request of an install counts, as in the Recorder's index
  // tally: whatever carries an event index takes part in gaps and duplicates.
  if (!row.accepted || row.installId.empty()) return;
  // Creates the entry on an install's first accepted request; a request count of zero marks it as
  // new, and its account and first time are then taken from this row and not changed later.
  Install& in = installs_[row.installId];
  if (in.requests == 0) {
    in.account = row.account;
    in.firstTime = row.time;
  }
  ++in.requests;
  in.lastTime = std::max(in.lastTime, row.time);
  // Counted once per request, not per member, so a batch of five events is one arrival of its
  // index. Indexes beginning with "a" are a separate series: "a12" counts as 12 in admon and takes
  // no part in the plain duplicates and gaps. Text that does not parse is not counted.
  if (const auto& idx = row.eventIndex; !idx.empty()) {
    if (idx[0] == 'a') {
      if (auto n = parseIndex(idx.substr(1))) ++in.admon[*n];
    } else if (auto n = parseIndex(idx)) {
      tally(in.plain, *n, in.duplicates, in.gaps);
    }
  }
  // The session's name is added to sessionOrder the first time it is seen; install() needs that
  // order to tell which sessions are the latest. The two containers must be filled together,
  // because install() looks up each listed name and expects to find it.
  auto arrivalsOf = [&](const std::string& session) -> std::vector<Arrival>& {
    auto [it, added] = in.sessions.try_emplace(session);
    if (added) in.sessionOrder.push_back(session);
    return it->second;
  };
  if (row.endpoint != "event") {
    arrivalsOf(row.session)
        .push_back(Arrival{row.id, row.time, row.endpoint, "", std::nullopt, -1, row.eventIndex, row.sequence,
                           parseIndex(row.eventIndex)});
    return;
  }
  for (const Member& m : row.members) {
    ++in.events;
    // A member goes to the session named in its own entry, so one batch can spread over several
    // sessions. The request's sequence is kept only for a single event, since it does not belong
    // to any one entry of a batch.
    arrivalsOf(m.session)
        .push_back(Arrival{row.id, row.time, "event", m.name, m.t, m.position, row.eventIndex,
                           m.position < 0 ? row.sequence : std::string(), parseIndex(row.eventIndex)});
  }
}

// The result depends only on the row and the filter, which is what allows filtered() to remember
// it. "(none)" selects rows without an endpoint, and a verdict other than "accepted" or "rejected"
// matches nothing.
bool Inspector::matches(const Row& row, const InspectorFilter& f) {
  if (!f.endpoint.empty() && f.endpoint != (row.endpoint.empty() ? "(none)" : row.endpoint)) return false;
  if (!f.verdict.empty() && f.verdict != (row.accepted ? "accepted" : "rejected")) return false;
  if (!f.prefix.empty() && f.prefix != row.prefix) return false;
  if (!containsLower(row.namesLower, f.name)) return false;
  if (!f.install.empty() && !containsLower(lower(row.installId), f.install)) return false;
  return true;
}

// Call with mutex_ held, and use the returned reference only while it stays held: a sync may clear
// the caches, and another filter may push this one out.
Inspector::FilterCache& Inspector::filtered(const InspectorFilter& filter) {
  const std::string key = filter.key();
  auto it = std::find_if(caches_.begin(), caches_.end(), [&](const FilterCache& c) { return c.key == key; });
  if (it == caches_.end()) {
    if (caches_.size() >= kFilterCaches) caches_.erase(caches_.begin());
    caches_.push_back(FilterCache{key, {}, 0});
  } else {
    // Moves the cache that was hit to the end, so the front one is the least recently used: a hit
    // on B turns A, B, C into A, C, B.
    std::rotate(it, it + 1, caches_.end());
  }
  FilterCache& cache = caches_.back();
  // Tests only the rows added since this filter was last used. With 500 rows scanned and 520
  // present, 20 are looked at.
  for (; cache.scanned < rows_.size(); ++cache.scanned) {
    if (matches(rows_[cache.scanned], filter)) cache.matches.push_back(static_cast<uint32_t>(cache.scanned));
  }
  return cache;
}

json Inspector::rowJson(const Row& row) {
  json names = json::array();
  // A large batch would swell the list, so at most eight names are sent; "members" still gives the
  // full number.
  for (size_t i = 0; i < row.members.size() && i < 8; ++i) names.push_back(row.members[i].name);
  json out{{"id", row.id},
           {"time", row.time},
           {"method", row.method},
           {"endpoint", row.endpoint},
           {"prefix", row.prefix},
           {"account", row.account},
           {"install_id", row.installId},
           {"verdict", row.accepted ? "accepted" : "rejected"},
           {"reason", row.reason},
           {"event_index", row.eventIndex},
           {"http_status", row.httpStatus},
           {"action", row.action},
           {"scripted", row.scripted},
           {"names", std::move(names)},
           {"members", row.members.size()}};
  if (row.endpoint.empty()) out["path"] = row.path;
  if (!row.note.empty()) out["note"] = row.note;
  return out;
}

json Inspector::status(const InspectorFilter& filter) {
  sync();
  // Read before mutex_ is taken, so the two locks are not nested here. The counters come from the
  // Recorder at a slightly later moment than the rows, so the two may differ for a while under
  // load.
  json counters = recorder_.counters();
  std::lock_guard<std::mutex> lock(mutex_);
  const FilterCache& cache = filtered(filter);
  return json{{"generation", generation_},
              {"total", cache.matches.size()},
              {"all", rows_.size()},
              {"first_id", rows_.empty() ? 0 : rows_.front().id},
              {"latest_id", rows_.empty() ? 0 : rows_.back().id},
              {"installs", installs_.size()},
              {"counters", std::move(counters)}};
}

json Inspector::page(const InspectorFilter& filter, uint64_t offset, uint64_t limit) {
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  const FilterCache& cache = filtered(filter);
  json rows = json::array();
  const uint64_t total = cache.matches.size();
  // An offset at or past the total gives an empty page, not an error. With 980 matches, offset 950
  // and limit 100 give the last 30, in the order recorded.
  for (uint64_t i = offset; i < total && i < offset + std::min(limit, kMaxPage); ++i) {
    rows.push_back(rowJson(rows_[cache.matches[i]]));
  }
  return json{{"generation", generation_}, {"total", total}, {"offset", offset}, {"rows", std::move(rows)}};
}

json Inspector::installs() {
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& [id, in] : installs_) {
    out.push_back(json{{"install_id", id},
                       {"account", in.account},
                       {"requests", in.requests},
                       {"events", in.events},
                       {"sessions", in.sessions.size()},
                       {"first_time", in.firstTime},
                       {"last_time", in.lastTime},
                       {"distinct", in.plain.size()},
                       {"duplicates", in.duplicates},
                       {"gaps", in.gaps}});
  }
  return json{{"generation", generation_}, {"installs", std::move(out)}};
}

// Builds the detailed view of one install, or nothing if no accepted request named it. Each
// session gets its counts, while the arrivals themselves are sorted and paged for a few sessions
// only. The lock is held to the end because the code works on references and pointers into
// installs_.
std::optional<json> Inspector::install(const std::string& installId, const InstallView& view) {
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = installs_.find(installId);
  if (found == installs_.end()) return std::nullopt;
  const Install& in = found->second;
  // A limit of 0 is raised to 1.
  const uint64_t limit = std::clamp<uint64_t>(view.limit, 1, kMaxPage);
  json sessions = json::array();
  for (size_t s = 0; s < in.sessionOrder.size(); ++s) {
    const std::string& id = in.sessionOrder[s];
    const std::vector<Arrival>& all = in.sessions.at(id);
    json session{{"session", id}, {"arrival_count", all.size()}};
    uint64_t events = 0, starts = 0;
    for (const Arrival& a : all) {
      // Counted over the whole session, not just the page that is returned.
      events += a.kind == "event" ? 1 : 0;
      starts += a.kind == "start" ? 1 : 0;
    }
    session["events"] = events;
    session["starts"] = starts;
    // The arrivals themselves for the asked session and the latest ones only,
    // a page each, so that a long run's install stays a small answer.
    const bool asked = view.session && *view.session == id;
    // With 25 sessions, the first 5 get counts only and the last 20 get arrivals as well. Adding
    // on the left avoids subtracting from an unsigned size, which would wrap when there are fewer
    // than 20.
    if (!asked && s + kSessionsShown < in.sessionOrder.size()) {
      sessions.push_back(std::move(session));
      continue;
    }
    // The offset belongs to the session that was asked for; the others start from their first
    // arrival.
    const uint64_t offset = asked ? view.offset : 0;
    std::vector<const Arrival*> arrivals;
    arrivals.reserve(all.size());
    for (const Arrival& a : all) arrivals.push_back(&a);
    // In event-index order; a batch's members share its index and keep their
    // order; what carries no index comes last, in arrival order.
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival* a, const Arrival* b) {
      const auto& ia = a->index;
      const auto& ib = b->index;
      if (ia.has_value() != ib.has_value()) return ia.has_value();
      if (ia && ib && *ia != *ib) return *ia < *ib;
      if (a->requestId != b->requestId) return a->requestId < b->requestId;
      return a->position < b->position;
    });
    json list = json::array();
    std::optional<int64_t> previous;
    // Starts at 0 even when a page begins later, so that previous is already known for the page's
    // first entry and a gap across the page border is still reported.
    for (uint64_t i = 0; i < arrivals.size() && i < offset + limit; ++i) {
      const Arrival* a = arrivals[i];
      const std::optional<int64_t> before = previous;
      if (a->index) previous = a->index;
      if (i < offset) continue;
      json entry{{"kind", a->kind},         {"name", a->name},           {"request_id", a->requestId},
                 {"time", a->time},         {"event_index", a->eventIndex}, {"batch_position", a->position}};
      if (a->t) entry["t"] = *a->t;
      if (!a->sequence.empty()) entry["seq"] = a->sequence;
      if (const auto& index = a->index) {
        // The count covers the whole install, so an index that came once in each of two sessions
        // is marked in both.
        auto n = in.plain.find(*index);
        if (n != in.plain.end() && n->second > 1) entry["duplicate"] = n->second;
        // A gap inside the session: indexes between this one and the one
        // before that no request of the install carried.
        if (before && *index > *before + 1) {
          json runs = json::array();
          int64_t last = *before;
          // Walks the indexes the install did carry between the two. If 10 is followed by 20 here
          // and another session carried 13, the runs are [11, 12] and [14, 19]. If other sessions
          // carried everything between, no run is left and the entry gets no "gap_before".
          for (auto it = in.plain.upper_bound(*before); it != in.plain.end() && it->first < *index; ++it) {
            if (it->first > last + 1) runs.push_back(json::array({last + 1, it->first - 1}));
            last = it->first;
          }
          if (*index > last + 1) runs.push_back(json::array({last + 1, *index - 1}));
          if (!runs.empty()) entry["gap_before"] = std::move(runs);
        }
      }
      list.push_back(std::move(entry));
    }
    session["offset"] = offset;
    session["arrivals"] = std::move(list);
    sessions.push_back(std::move(session));
  }
  json indexes = indexSummary(in.plain);
  // The lists from indexSummary stop at kMaxListed, so the true totals are taken from the running
  // tally.
  indexes["duplicate_count"] = in.duplicates;
  indexes["gap_count"] = in.gaps;
  return json{{"generation", generation_},
              {"install_id", installId},
              {"account", in.account},
              {"requests", in.requests},
              {"events", in.events},
              {"limit", limit},
              {"indexes", std::move(indexes)},
              {"admon_indexes", indexSummary(in.admon)},
              {"sessions", std::move(sessions)}};
}

// Streams the matching records as one JSON document, a chunk of records per provider call, so that
// the Recorder's lock is not held for the whole download. The provider runs after this method has
// returned; it therefore shares ownership of its state, and the Recorder must outlive the
// response.
void Inspector::exportAll(const httplib::Request& req, httplib::Response& res) {
  struct State {
    InspectorFilter filter;
    Recorder::Cursor cursor;
    uint64_t end = 0;  // records appended when the export began
    bool started = false;
    bool first = true;
  };
  auto state = std::make_shared<State>();
  state->filter = filterOf(req);
  const bool filtered = state->filter.key() != InspectorFilter{}.key();
  res.set_header("Content-Disposition", "attachment; filename=\"nuvari-service-requests.json\"");
  res.set_header("Cache-Control", "no-store");
  const Recorder* recorder = &recorder_;
  res.set_chunked_content_provider(
      "application/json; charset=utf-8", [recorder, state, filtered](size_t, httplib::DataSink& sink) {
        std::string out;
        if (!state->started) {
          state->started = true;
          // Everything recorded since the last reset, up to what had arrived
          // when the export began (every record counts once in "total").
          recorder->visitAppended(state->cursor, 0, [](const RequestRecord&) {});
          json counters = recorder->counters();
          state->end = counters.value("total", uint64_t{0});
          out = "{\"counters\":" + dumpJson(counters) + ",\"event_indexes\":" +
                dumpJson(recorder->eventIndexes()) + ",\"requests\":[";
        }
        // With 450 records at the start, successive calls visit 200, 200 and 50, and the next has
        // nothing left and closes the document. The comparison keeps the unsigned subtraction from
        // wrapping if the cursor is already past the end.
        const uint64_t left = state->end > state->cursor.seen ? state->end - state->cursor.seen : 0;
        bool reset = false;
        const size_t n = recorder->visitAppended(
            state->cursor, static_cast<size_t>(std::min<uint64_t>(left, kExportChunk)),
            [&](const RequestRecord& r) {
              if (reset) return;  // records of a later reset are not part of this export
              if (filtered && !matches(rowOf(r), state->filter)) return;
              // The array runs over many calls, so whether a comma is due is kept in the shared
              // state and not in a local variable.
              if (!state->first) out += ',';
              state->first = false;
              out += dumpJson(r.toJson());
            },
            &reset);
        // A reset also ends the export with the closing brackets, so the client still receives
        // well-formed JSON, though with fewer records than the counters at its top suggest.
        if (n == 0 || reset) {  // done, or the records were reset meanwhile
          out += "]}";
          sink.write(out.data(), out.size());
          sink.done();
          return true;
        }
        return sink.write(out.data(), out.size());
      });
}

// Expects the path relative to the inspector's root, without a leading slash. What begins with
// "api/" is a call; anything else is looked up among the built-in assets by exact name, and no
// file is opened. The security headers are set first so that error answers carry them too.
void Inspector::handle(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  securityHeaders(res);
  if (path.rfind("api/", 0) != 0) {
    // The start page is the asset with the empty path, so "index.html" and an empty path give the
    // same page.
    const std::string file = path == "index.html" ? "" : path;
    for (const InspectorAsset& asset : inspectorAssets()) {
      if (file == asset.path) {
        res.status = 200;
        // A browser may store the asset but must check with the server before using it again, so a
        // page from an earlier build is not shown unchecked.
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
        return;
      }
    }
    sendJson(res, 404, json{{"status", "error"}, {"reason", "no such inspector file"}});
    return;
  }
  const std::string api = path.substr(4);
  if (api == "status") {
    sendJson(res, 200, status(filterOf(req)));
  } else if (api == "requests") {
    sendJson(res, 200, page(filterOf(req), numberParam(req, "offset", 0), numberParam(req, "limit", 100)));
  } else if (api == "request") {
    // Asks the Recorder itself for the full record, since rows hold only a part of it. A missing
    // or malformed id is looked up as 0.
    std::optional<json> r = recorder_.requestJson(numberParam(req, "id", 0));
    if (!r) return sendJson(res, 404, json{{"status", "error"}, {"reason", "no such request"}});
    sendJson(res, 200, *r);
  } else if (api == "installs") {
    sendJson(res, 200, installs());
  } else if (api == "install") {
    InstallView view;
    // Set only when the parameter is present, because an empty session name is a real one:
    // requests without a session are filed under it.
    if (req.has_param("session")) view.session = param(req, "session");
    view.offset = numberParam(req, "offset", 0);
    view.limit = numberParam(req, "limit", view.limit);
    std::optional<json> in = install(param(req, "id"), view);
    if (!in) return sendJson(res, 404, json{{"status", "error"}, {"reason", "no such install"}});
    sendJson(res, 200, *in);
  } else if (api == "export") {
    exportAll(req, res);
  } else {
    sendJson(res, 404, json{{"status", "error"}, {"reason", "no such inspector call"}});
  }
}

}  // namespace nuvari::service
