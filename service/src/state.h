// The service's shared state: the accounts it serves, the queues of scripted
// answers, and the recorder of every request. Each class guards its own fields
// with its own mutex; all functions may be called from any server thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers.h"

namespace nuvari::service {

// One account: the API key and secret it signs with, and how it is answered.
struct Account {
  std::string key;
  std::string secret;
  bool assignNdid = false;                // resolve answers assign an "ndid"
  std::optional<nlohmann::json> config;   // answer of "config" instead of the default
  std::string shortLinkBase = "https://short.nuvari.test/";
};

// "KEY:SECRET" (the secret may contain ':'); nullopt when either part is empty.
std::optional<Account> parseAccountArg(const std::string& text);
// One account object {"key","secret","assign_ndid","config","short_link_base"},
// a list of them, or {"accounts": [...]}. Sets *error and gives nullopt when malformed.
std::optional<std::vector<Account>> parseAccounts(const nlohmann::json& value, std::string* error);

class AccountTable {
 public:
  // Adds or replaces the account with the same key.
  void put(Account account);
  // The account as it is now (a replacement later does not change it); null
  // when unknown. Shares the stored account rather than copying it.
  std::shared_ptr<const Account> find(std::string_view key) const;
  // Keys and options, never the secrets.
  nlohmann::json describe() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Account>, std::less<>> accounts_;  // guarded by mutex_
};

// One scripted answer: what to give to the next matching request.
struct ScriptedAnswer {
  enum class Action { Answer, Drop, Truncate, Garbage };
  std::string endpoint;                  // required
  std::string account;                   // "" matches any account
  nlohmann::json fields = nlohmann::json::object();  // merged into the default answer
  std::vector<std::string> remove;       // members removed from the default answer
  std::optional<nlohmann::json> body;    // replaces the whole answer
  int httpStatus = 200;
  int delayMs = 0;
  Action action = Action::Answer;
  std::optional<AnswerFormat> format;    // overrides the requested format
  int times = 1;                         // how many requests it answers
  bool always = false;                   // answers every request until reset
};

const char* actionName(ScriptedAnswer::Action action);
// One entry object, a list of them, or {"answers": [...]}; see README for members.
std::optional<std::vector<ScriptedAnswer>> parseScript(const nlohmann::json& value, std::string* error);

class ScriptBook {
 public:
  void add(std::vector<ScriptedAnswer> answers);
  // Takes the next answer for the endpoint: the account's own queue first,
  // then the queue for any account. nullopt when nothing is scripted.
  std::optional<ScriptedAnswer> take(const std::string& endpoint, const std::string& account);
  void clear();
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> queues_;  // guarded by mutex_
};

// One event as decoded from an event request (a single event or a batch member).
struct EventRecord {
  uint64_t requestId = 0;
  std::string installId;
  std::string account;
  std::string prefix;
  std::string name;
  nlohmann::json arguments;   // parsed JSON, or the raw text when it is not JSON
  std::string eventIndex;     // the request's; batch members carry the batch's
  std::string session;
  bool inBatch = false;
  int batchPosition = -1;
  std::optional<double> t;
  std::optional<double> lag;
  nlohmann::json toJson() const;
};

// What the service answered.
struct AnswerRecord {
  int httpStatus = 200;
  std::string action = "answer";
  std::string format;
  int delayMs = 0;
  bool scripted = false;
  bool gzip = false;
  nlohmann::json fields = nlohmann::json::object();
};

// One received request and its verdict.
struct RequestRecord {
  uint64_t id = 0;
  double time = 0;
  std::string method;
  std::string path;
  std::string endpoint;   // "" when the path names no endpoint
  std::string prefix;     // "main", "alt" or ""
  std::string account;
  std::string installId;
  std::string remote;
  std::string rawQuery;
  nlohmann::json query = nlohmann::json::object();        // decoded query parameters without "h"
  nlohmann::json bodyParams = nlohmann::json::object();   // decoded body parameters
  nlohmann::json decoded = nlohmann::json::object();      // "e" and batch members decoded
  std::string rawBody;    // first bytes of the body
  size_t bodySize = 0;
  bool accepted = false;
  std::string reason;
  std::string eventIndex;
  AnswerRecord answer;
  nlohmann::json toJson() const;
};

struct RequestFilter {
  std::string endpoint;
  std::string account;
  std::string prefix;
  std::string verdict;   // "accepted", "rejected" or ""
  uint64_t since = 0;    // only ids greater than this
};

class Recorder {
 public:
  // Ids start at 1 and increase by one per request.
  uint64_t nextId();
  // Stores the request; when accepted, also its events and its event index.
  void add(RequestRecord request, std::vector<EventRecord> events);
  nlohmann::json requests(const RequestFilter& filter) const;
  nlohmann::json events(const RequestFilter& filter, const std::string& installId,
                        const std::string& name) const;
  nlohmann::json counters() const;
  nlohmann::json eventIndexes() const;
  // Per install: the ad revenue aggregates received (events named
  // "__ADMON_USER_LEVEL_REVENUE__" whose arguments carry "admon_count"), the
  // reports they fold, debug aggregates ("_de"), the sums per ad platform and
  // currency, and ad revenue events that came unaggregated.
  nlohmann::json admonAggregates() const;
  void reset();

  // Reading for the inspector, apart from the request path. A cursor says
  // which reset it belongs to and how many records appended since that reset
  // it has seen. visitAppended calls fn, under the lock, for at most `max`
  // records appended after the cursor (oldest first; records already dropped
  // from the front are skipped) and moves the cursor past them. A cursor of
  // an earlier reset starts over, and *wasReset tells so. Gives the count
  // visited.
  struct Cursor {
    uint64_t resets = 0;
    uint64_t seen = 0;
  };
  size_t visitAppended(Cursor& cursor, size_t max, const std::function<void(const RequestRecord&)>& fn,
                       bool* wasReset = nullptr) const;
  // The record with this id as JSON, or nullopt when it is not kept.
  std::optional<nlohmann::json> requestJson(uint64_t id) const;

 private:
  struct IndexTally {
    std::map<int64_t, int> plain;   // "event_index" = "N"
    std::map<int64_t, int> admon;   // "event_index" = "aN"
    uint64_t events = 0;            // events incl. batch members
    uint64_t requests = 0;
  };
  struct AdmonSums {
    uint64_t aggregates = 0;
    int64_t reports = 0;
    double r = 0;
    double adRevenue = 0;
  };
  struct AdmonTally {
    uint64_t aggregates = 0;
    int64_t reports = 0;
    uint64_t debugAggregates = 0;
    uint64_t unaggregated = 0;
    uint64_t duplicates = 0;  // aggregates seen again under an index already counted
    std::map<std::string, AdmonSums> byPlatformCurrency;  // "platform/currency"
  };
  void tallyAdmon(const RequestRecord& request, const std::vector<EventRecord>& events);
  static constexpr size_t kMaxRequests = 200000;
  static constexpr size_t kMaxEvents = 400000;

  mutable std::mutex mutex_;
  uint64_t nextId_ = 1;                                 // guarded by mutex_
  std::deque<RequestRecord> requests_;                  // guarded by mutex_
  std::deque<EventRecord> events_;                      // guarded by mutex_
  uint64_t droppedRecords_ = 0;                         // guarded by mutex_
  uint64_t resets_ = 0;                                 // guarded by mutex_
  std::map<std::string, std::pair<uint64_t, uint64_t>> byEndpoint_;  // accepted, rejected; guarded
  std::map<std::string, uint64_t> byPrefix_;            // guarded by mutex_
  std::map<std::string, uint64_t> byReason_;            // guarded by mutex_
  uint64_t accepted_ = 0, rejected_ = 0, eventsSeen_ = 0;  // guarded by mutex_
  std::map<std::string, IndexTally> installs_;          // guarded by mutex_
  std::map<std::string, AdmonTally> admon_;             // guarded by mutex_
};

}  // namespace nuvari::service
