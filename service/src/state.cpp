/*
 * Holds the service's in-memory state: the known accounts, the queues of scripted answers and the
 * log of handled requests with its tallies. The two JSON parsers turn configuration into values or
 * an error text, and those values are then stored in the account table and the script book. A
 * request record and its events enter the recorder in one call, which updates counters,
 * per-install index tallies and the bounded logs together; the query methods then render JSON from
 * them. The account table, script book and recorder each guard their data with their own mutex and
 * hand out copies, JSON or shared pointers to constant data. The exception is the cursor visitor,
 * which runs its callback under the lock.
 */
#include "state.h"

#include <algorithm>
#include <cstdlib>

namespace nuvari::service {

namespace {

using json = nlohmann::json;

// Returns a pointer into obj, so it is usable only while obj lives unchanged. Null means the
// member is absent; a member whose value is JSON null still gives a pointer.
const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts an optional minus sign followed by decimal digits only, so strtoll below cannot stop
// early or skip spaces. A lone "-", a "+5" or text longer than 19 characters gives nullopt.
std::optional<int64_t> parseIndex(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Summarises how often each index arrived. For {1: once, 2: three times} it gives distinct 2,
// duplicates 1, extra_arrivals 2, indexes [1,2] and duplicate_indexes [2]. Both lists are
// ascending because the map is ordered.
json tallyJson(const std::map<int64_t, int>& tally) {
  json indexes = json::array();
  json dupIndexes = json::array();
  uint64_t duplicates = 0, extra = 0;
  for (const auto& [index, count] : tally) {
    indexes.push_back(index);
    if (count > 1) {
      ++duplicates;
      extra += static_cast<uint64_t>(count - 1);
      dupIndexes.push_back(index);
    }
  }
  return json{{"distinct", tally.size()},
              {"duplicates", duplicates},
              {"extra_arrivals", extra},
              {"indexes", std::move(indexes)},
              {"duplicate_indexes", std::move(dupIndexes)}};
}

// An empty wanted value means no filtering, which lets callers leave filter fields unset.
bool matches(const std::string& want, const std::string& have) { return want.empty() || want == have; }

}  // namespace

// Splits at the first colon, so the secret may itself contain colons: "k:a:b" gives key "k" and
// secret "a:b". An empty key or an empty secret is refused.
std::optional<Account> parseAccountArg(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  Account a;
  a.key = text.substr(0, colon);
  a.secret = text.substr(colon + 1);
  return a;
}

// Accepts three shapes: an object with an "accounts" list, one bare account object, or a list. The
// result is all or nothing, as the first bad entry discards those already parsed. Unlike
// parseScript, it ignores members it does not know, and *error is written only on failure. An
// empty list is a valid result.
std::optional<std::vector<Account>> parseAccounts(const json& value, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<Account>> {
    if (error) *error = why;
    return std::nullopt;
  };
  const json* list = &value;
  json single;
  if (value.is_object() && value.contains("accounts")) {
    list = &value["accounts"];
  } else if (value.is_object()) {
    // A lone object is wrapped in a one-element list so that the loop below handles every shape.
    // The wrapper is a local of the function because list keeps pointing at it.
    single = json::array({value});
    list = &single;
  }
  if (!list->is_array()) return fail("accounts must be an object or a list");
  std::vector<Account> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return fail("account entry is not an object");
    const json* key = member(item, "key");
    const json* secret = member(item, "secret");
    // The type test has to come before get_ref, which throws when the value is not a string.
    if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) return fail("account without key");
    if (!secret || !secret->is_string() || secret->get_ref<const std::string&>().empty()) {
      return fail("account without secret");
    }
    Account a;
    a.key = key->get<std::string>();
    a.secret = secret->get<std::string>();
    if (const json* n = member(item, "assign_ndid")) {
      if (!n->is_boolean()) return fail("assign_ndid must be a boolean");
      a.assignNdid = n->get<bool>();
    }
    if (const json* c = member(item, "config")) {
      if (!c->is_object()) return fail("config must be an object");
      a.config = *c;
    }
    if (const json* s = member(item, "short_link_base")) {
      if (!s->is_string()) return fail("short_link_base must be text");
      a.shortLinkBase = s->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Adds the account or replaces the one with the same key. Replacement swaps the pointer and leaves
// the old Account untouched, so a caller still holding it from find() goes on reading a consistent
// object.
void AccountTable::put(Account account) {
  auto stored = std::make_shared<const Account>(std::move(account));
  std::lock_guard<std::mutex> lock(mutex_);
  // std::move is only a cast here, so stored->key is still readable; the pointer is given up in
  // the assignment itself.
  accounts_[stored->key] = std::move(stored);
}

std::shared_ptr<const Account> AccountTable::find(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) return nullptr;
  return it->second;
}

// Lists the accounts without their secrets; keep it that way when adding fields.
json AccountTable::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& [key, a] : accounts_) {
    json entry{{"key", key}, {"assign_ndid", a->assignNdid}, {"short_link_base", a->shortLinkBase}};
    if (a->config) entry["config"] = *a->config;
    out.push_back(std::move(entry));
  }
  return out;
}

// The names are the same words that parseScript accepts for "action", so keep the two in step. The
// return after the switch covers a value outside the enumerators.
const char* actionName(ScriptedAnswer::Action action) {
  switch (action) {
    case ScriptedAnswer::Action::Answer: return "answer";
    case ScriptedAnswer::Action::Drop: return "drop";
    case ScriptedAnswer::Action::Truncate: return "truncate";
    case ScriptedAnswer::Action::Garbage: return "garbage";
  }
  return "answer";
}

// Takes an object with an "answers" list, one bare entry, or a list, and fails as a whole on the
// first bad entry. Unknown members are errors, so a misspelt name is reported instead of being
// silently ignored. A new member therefore needs its own branch in the chain below.
std::optional<std::vector<ScriptedAnswer>> parseScript(const json& value, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<ScriptedAnswer>> {
    if (error) *error = why;
    return std::nullopt;
  };
  const json* list = &value;
  json single;
  if (value.is_object() && value.contains("answers")) {
    list = &value["answers"];
  } else if (value.is_object()) {
    single = json::array({value});
    list = &single;
  }
  if (!list->is_array()) return fail("script must be an object or a list");
  std::vector<ScriptedAnswer> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return fail("script entry is not an object");
    ScriptedAnswer s;
    const json* endpoint = member(item, "endpoint");
    if (!endpoint || !endpoint->is_string() || endpoint->get_ref<const std::string&>().empty()) {
      return fail("script entry without endpoint");
    }
    s.endpoint = endpoint->get<std::string>();
    for (auto it = item.begin(); it != item.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      if (k == "endpoint") continue;
      // An entry with an empty account goes into the queue that ScriptBook::take falls back to for
      // any account.
      if (k == "account") {
        if (!v.is_string()) return fail("account must be text");
        s.account = v.get<std::string>();
      } else if (k == "fields") {
        if (!v.is_object()) return fail("fields must be an object");
        s.fields = v;
      } else if (k == "remove") {
        if (!v.is_array()) return fail("remove must be a list of names");
        for (const auto& name : v) {
          if (!name.is_string()) return fail("remove must be a list of names");
          s.remove.push_back(name.get<std::string>());
        }
      } else if (k == "body") {
        s.body = v;
      } else if (k == "http_status") {
        // The range is tested on 64 bits before narrowing to int. Otherwise 4294967496, which is
        // 2^32 + 200, could pass as status 200.
        if (!v.is_number_integer() || v.get<int64_t>() < 100 || v.get<int64_t>() > 599) {
          return fail("http_status must be 100..599");
        }
        s.httpStatus = v.get<int>();
      } else if (k == "delay_ms") {
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 600000) {
          return fail("delay_ms must be 0..600000");
        }
        s.delayMs = v.get<int>();
      } else if (k == "action") {
        // A value that is not text becomes an empty string, which matches no action and so ends in
        // the same error as an unknown word.
        std::string a = v.is_string() ? v.get<std::string>() : "";
        if (a == "answer") s.action = ScriptedAnswer::Action::Answer;
        else if (a == "drop") s.action = ScriptedAnswer::Action::Drop;
        else if (a == "truncate") s.action = ScriptedAnswer::Action::Truncate;
        else if (a == "garbage") s.action = ScriptedAnswer::Action::Garbage;
        else return fail("action must be answer, drop, truncate or garbage");
      } else if (k == "format") {
        auto f = v.is_string() ? parseAnswerFormat(v.get<std::string>()) : std::nullopt;
        if (!f) return fail("format must be json, xml or binary");
        s.format = f;
      } else if (k == "times") {
        // The lower bound of 1 matters because take() hands out an entry before it counts it down,
        // so an entry is served at least once.
        if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 1000000) {
          return fail("times must be 1..1000000");
        }
        s.times = v.get<int>();
      } else if (k == "always") {
        if (!v.is_boolean()) return fail("always must be a boolean");
        s.always = v.get<bool>();
      } else {
        return fail("unknown script member " + k);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void ScriptBook::add(std::vector<ScriptedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& a : answers) {
    // The key is copied out first because the next line moves the answer, strings included, into
    // its queue. Answers with the same endpoint and account are served in the order they were
    // added.
    auto key = std::make_pair(a.endpoint, a.account);
    queues_[key].push_back(std::move(a));
  }
}

// Looks in the account's own queue first, then in the one for any account, and uses up one serving
// of the entry it finds. An entry marked always stays at the front, so it hides later entries in
// its queue, and one for a specific account also hides the general queue for that account.
std::optional<ScriptedAnswer> ScriptBook::take(const std::string& endpoint, const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queues_.empty()) return std::nullopt;
  static const std::string kAnyAccount;
  for (const std::string* who : {&account, &kAnyAccount}) {
    // With no account both passes would search the same queue, so the first is skipped.
    if (who == &account && account.empty()) continue;
    auto it = queues_.find({endpoint, *who});
    // Using up the last entry leaves an empty queue in the map, so finding the key does not mean
    // there is an answer.
    if (it == queues_.end() || it->second.empty()) continue;
    ScriptedAnswer& front = it->second.front();
    // Copied before the countdown because pop_front destroys what front refers to. With times 3
    // the count goes 2, 1, 0 and the entry is removed on its third serving.
    ScriptedAnswer out = front;
    if (!front.always && --front.times <= 0) it->second.pop_front();
    return out;
  }
  return std::nullopt;
}

void ScriptBook::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.clear();
}

// Counts entries, not servings: one with times 5 counts as one, and so does one marked always.
size_t ScriptBook::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, q] : queues_) n += q.size();
  return n;
}

// batch_position, t and lag are left out when they do not apply, so a reader can tell an absent
// value from a zero.
json EventRecord::toJson() const {
  json out{{"request_id", requestId}, {"install_id", installId}, {"account", account},
           {"prefix", prefix},        {"name", name},            {"arguments", arguments},
           {"event_index", eventIndex}, {"session", session},    {"in_batch", inBatch}};
  if (inBatch) out["batch_position"] = batchPosition;
  if (t) out["t"] = *t;
  if (lag) out["lag"] = *lag;
  return out;
}

// The verdict words must match those that Recorder::requests compares with the filter.
json RequestRecord::toJson() const {
  json ans{{"http_status", answer.httpStatus}, {"action", answer.action}, {"format", answer.format},
           {"delay_ms", answer.delayMs},       {"scripted", answer.scripted}, {"gzip", answer.gzip},
           {"fields", answer.fields}};
  return json{{"id", id},
              {"time", time},
              {"method", method},
              {"path", path},
              {"endpoint", endpoint},
              {"prefix", prefix},
              {"account", account},
              {"install_id", installId},
              {"remote", remote},
              {"raw_query", rawQuery},
              {"query", query},
              {"body_params", bodyParams},
              {"decoded", decoded},
              {"raw_body", rawBody},
              {"body_size", bodySize},
              {"verdict", accepted ? "accepted" : "rejected"},
              {"reason", reason},
              {"event_index", eventIndex},
              {"answer", std::move(ans)}};
}

// Ids are taken under the lock and are not restarted by reset(), so an id held by a client does
// not come to mean another request later.
uint64_t Recorder::nextId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextId_++;
}

// Updates every tally and both logs under one lock, so readers never see a request counted but not
// yet logged. A rejected request is counted and logged, but its events are discarded.
void Recorder::add(RequestRecord request, std::vector<EventRecord> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pair holds accepted in first and rejected in second; counters() relies on that order.
  auto& ep = byEndpoint_[request.endpoint.empty() ? "(none)" : request.endpoint];
  if (request.accepted) {
    ++accepted_;
    ++ep.first;
  } else {
    ++rejected_;
    ++ep.second;
    ++byReason_[request.reason];
  }
  if (!request.prefix.empty()) ++byPrefix_[request.prefix];
  if (request.accepted && !request.installId.empty()) {
    IndexTally& tally = installs_[request.installId];
    ++tally.requests;
    tally.events += events.size();
    const std::string& idx = request.eventIndex;
    if (!idx.empty()) {
      // A leading "a" selects the separate admon tally: "a12" counts index 12 there, while "12"
      // counts it in plain. Text that does not parse still counts as a request but leaves both
      // tallies alone.
      if (idx[0] == 'a') {
        if (auto n = parseIndex(idx.substr(1))) ++tally.admon[*n];
      } else if (auto n = parseIndex(idx)) {
        ++tally.plain[*n];
      }
    }
  }
  // This must follow the install tally above, whose count tells tallyAdmon whether the index is a
  // repeat, and precede the moves below, which empty the events and the request.
  if (request.accepted && request.endpoint == "event") tallyAdmon(request, events);
  if (request.accepted) {
    eventsSeen_ += events.size();
    for (auto& e : events) events_.push_back(std::move(e));
    while (events_.size() > kMaxEvents) events_.pop_front();
  }
  requests_.push_back(std::move(request));
  while (requests_.size() > kMaxRequests) {
    requests_.pop_front();
    // Counting the dropped records keeps positions in the log absolute, which visitAppended needs
    // to map a cursor to an element of requests_.
    ++droppedRecords_;
  }
}

json Recorder::requests(const RequestFilter& f) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& r : requests_) {
    // since is exclusive, so a client can pass the highest id it has seen to get only records with
    // higher ids.
    if (r.id <= f.since || !matches(f.endpoint, r.endpoint) || !matches(f.account, r.account) ||
        !matches(f.prefix, r.prefix)) {
      continue;
    }
    if (!f.verdict.empty() && f.verdict != (r.accepted ? "accepted" : "rejected")) continue;
    out.push_back(r.toJson());
  }
  return out;
}

// Returns kept events newer than the request id in since, which is also exclusive. The filter's
// endpoint and verdict play no part, as stored events come from accepted requests only.
json Recorder::events(const RequestFilter& f, const std::string& installId, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& e : events_) {
    if (e.requestId <= f.since || !matches(f.account, e.account) || !matches(f.prefix, e.prefix) ||
        !matches(installId, e.installId) || !matches(name, e.name)) {
      continue;
    }
    out.push_back(e.toJson());
  }
  return out;
}

// These totals are accumulated as requests arrive, so trimming old records does not lower them;
// only reset() does.
json Recorder::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json endpoints = json::object();
  for (const auto& [name, c] : byEndpoint_) endpoints[name] = json{{"accepted", c.first}, {"rejected", c.second}};
  json prefixes = json::object();
  for (const auto& [name, n] : byPrefix_) prefixes[name] = n;
  json reasons = json::object();
  for (const auto& [name, n] : byReason_) reasons[name] = n;
  return json{{"total", accepted_ + rejected_}, {"accepted", accepted_},   {"rejected", rejected_},
              {"events", eventsSeen_},          {"by_endpoint", endpoints}, {"by_prefix", prefixes},
              {"by_reason", reasons},           {"dropped_records", droppedRecords_}};
}

json Recorder::eventIndexes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json installs = json::object();
  for (const auto& [id, tally] : installs_) {
    // The plain tally forms the top level of the entry, and the admon tally is nested in it with
    // the same layout.
    json entry = tallyJson(tally.plain);
    entry["admon"] = tallyJson(tally.admon);
    entry["events"] = tally.events;
    entry["requests"] = tally.requests;
    installs[id] = std::move(entry);
  }
  return json{{"installs", std::move(installs)}};
}

// Runs with mutex_ already held by add(); locking here would deadlock, since std::mutex is not
// recursive.
void Recorder::tallyAdmon(const RequestRecord& request, const std::vector<EventRecord>& events) {
  for (const EventRecord& e : events) {
    if (e.name != "__ADMON_USER_LEVEL_REVENUE__") continue;
    AdmonTally& tally = admon_[request.installId];
    const json& args = e.arguments;
    if (!args.is_object() || !args.contains("admon_count") || !args["admon_count"].is_number()) {
      ++tally.unaggregated;
      continue;
    }
    auto text = [&](const char* key) {
      return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
    };
    auto number = [&](const char* key) { return args.contains(key) && args[key].is_number() ? args[key].get<double>() : 0.0; };
    // An aggregate the app sent again (delivered, then killed before it could
    // forget the row) carries the same event index: count it once.
    const std::string& idx = request.eventIndex;
    if (idx.size() > 1 && idx[0] == 'a') {
      auto install = installs_.find(request.installId);
      auto n = parseIndex(idx.substr(1));
      // add() has already counted this arrival, so the first one reads 1 and is summed, while a
      // second reads 2 and only raises duplicates. Requests without an install id have no entry in
      // installs_ and skip this test.
      if (n && install != installs_.end() && install->second.admon[*n] > 1) {
        ++tally.duplicates;
        continue;
      }
    }
    const int64_t count = args["admon_count"].get<int64_t>();
    ++tally.aggregates;
    tally.reports += count;
    // The object test comes first because value() throws on any other JSON type.
    if (request.query.is_object() && request.query.value("_de", "") == "true") ++tally.debugAggregates;
    // A missing platform or currency becomes empty text, so an event with neither is grouped under
    // "/".
    AdmonSums& sums = tally.byPlatformCurrency[text("ad_platform") + "/" + text("ad_currency")];
    ++sums.aggregates;
    sums.reports += count;
    sums.r += number("r");
    sums.adRevenue += number("ad_revenue");
  }
}

json Recorder::admonAggregates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json installs = json::object();
  for (const auto& [id, tally] : admon_) {
    json groups = json::object();
    for (const auto& [group, sums] : tally.byPlatformCurrency) {
      groups[group] = json{{"aggregates", sums.aggregates}, {"reports", sums.reports}, {"r", sums.r},
                           {"ad_revenue", sums.adRevenue}};
    }
    installs[id] = json{{"aggregates", tally.aggregates},
                        {"reports", tally.reports},
                        {"debug_aggregates", tally.debugAggregates},
                        {"unaggregated", tally.unaggregated},
                        {"duplicates", tally.duplicates},
                        {"by_platform_currency", std::move(groups)}};
  }
  return json{{"installs", std::move(installs)}};
}

void Recorder::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  admon_.clear();
  requests_.clear();
  events_.clear();
  droppedRecords_ = 0;
  byEndpoint_.clear();
  byPrefix_.clear();
  byReason_.clear();
  accepted_ = rejected_ = eventsSeen_ = 0;
  installs_.clear();
  // Tells every outstanding cursor that its position belongs to an earlier log; visitAppended then
  // restarts it from zero.
  ++resets_;
}

// Visits up to max records that the cursor has not seen, oldest first, and advances the cursor. fn
// runs with mutex_ held, so it must not call back into the recorder and should be quick. The
// reference it receives should not be kept, as trimming or a reset destroys the record.
size_t Recorder::visitAppended(Cursor& cursor, size_t max, const std::function<void(const RequestRecord&)>& fn,
                               bool* wasReset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must be reported before the next line brings the cursor up to date, or the change would no
  // longer show.
  if (wasReset) *wasReset = cursor.resets != resets_;
  if (cursor.resets != resets_) cursor = Cursor{resets_, 0};
  // Records appended since the reset: the dropped ones, then the kept ones.
  const uint64_t appended = droppedRecords_ + requests_.size();
  // Records trimmed before the cursor reached them are skipped. With 10 dropped, 5 kept, seen 8
  // and max 3, from is 10 and to is 13, so elements 0 to 2 are visited and seen becomes 13.
  uint64_t from = std::max(cursor.seen, droppedRecords_);
  const uint64_t to = std::min<uint64_t>(appended, from + max);
  for (uint64_t p = from; p < to; ++p) fn(requests_[static_cast<size_t>(p - droppedRecords_)]);
  cursor.seen = std::max(cursor.seen, to);
  return static_cast<size_t>(to - from);
}

std::optional<json> Recorder::requestJson(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  // Ids are handed out before requests are recorded, so concurrent requests
  // may be appended slightly out of order: look near where the id would sit,
  // then everywhere.
  const uint64_t first = requests_.front().id;
  // Signed, so that guess - d may go below zero and be turned away by the range test in the loop.
  const auto n = static_cast<int64_t>(requests_.size());
  // With first 100, 50 records and id 120 the guess is position 20. The comparison keeps the
  // unsigned subtraction from wrapping for an older id, and the minimum holds a too recent one at
  // the last element.
  const int64_t guess = id >= first ? static_cast<int64_t>(std::min<uint64_t>(id - first, n - 1)) : 0;
  for (int64_t d = 0; d <= 256; ++d) {
    for (int64_t p : {guess - d, guess + d}) {
      if (p >= 0 && p < n && requests_[static_cast<size_t>(p)].id == id) return requests_[static_cast<size_t>(p)].toJson();
    }
  }
  // Reached when the id is more than 256 places from the guess or not in the log at all, so
  // looking up an unknown id costs a full scan under the lock.
  for (const auto& r : requests_) {
    if (r.id == id) return r.toJson();
  }
  return std::nullopt;
}

}  // namespace nuvari::service
