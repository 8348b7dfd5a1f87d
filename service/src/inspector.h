// The inspector: a page under /inspector/ that shows what the service
// received, live, and the JSON it reads. It keeps its own compact copy of the
// recorded requests (a row each, and per install its sessions and event
// indexes), brought up to date from the Recorder whenever the page asks, so
// that reading, filtering and paging never run on the request path and hold
// the Recorder's lock only for short copies. Any server thread may call it.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace nuvari::service {

// One of the inspector's static files (kept in service/inspector/ and
// compiled into the program).
struct InspectorAsset {
  const char* path;          // below /inspector/, "" for the page itself
  const char* contentType;
  const unsigned char* data;
  size_t size;
};
const std::vector<InspectorAsset>& inspectorAssets();

// What the request list can be narrowed to. Empty members match everything;
// `name` and `install` match case-insensitively anywhere in the text.
struct InspectorFilter {
  std::string endpoint;   // exact; "(none)" for requests to no endpoint
  std::string verdict;    // "accepted" or "rejected"
  std::string prefix;     // "main" or "alt"
  std::string name;       // an event the request carries (a batch: any member)
  std::string install;
  std::string key() const;
};

// Which arrivals an install's view lists: a page of `limit` of each of the
// latest sessions, and of `session` (any session) from `offset` on.
struct InstallView {
  std::optional<std::string> session;
  uint64_t offset = 0;
  uint64_t limit = 200;
};

class Inspector {
 public:
  explicit Inspector(const Recorder& recorder) : recorder_(recorder) {}

  // Serves GET /inspector/<path>: the page, its files and the JSON API
  // (api/status, api/requests, api/request, api/installs, api/install,
  // api/export). The caller checks who may ask.
  void handle(const std::string& path, const httplib::Request& req, httplib::Response& res);

  // The same JSON the API gives (tests and the handlers use them).
  nlohmann::json status(const InspectorFilter& filter);
  nlohmann::json page(const InspectorFilter& filter, uint64_t offset, uint64_t limit);
  nlohmann::json installs();
  std::optional<nlohmann::json> install(const std::string& installId, const InstallView& view = {});

 private:
  struct Member {
    std::string name;
    std::string session;
    std::optional<double> t;
    int position = -1;   // place in its batch, -1 for a single event
  };
  struct Row {
    uint64_t id = 0;
    double time = 0;
    std::string method, path, endpoint, prefix, account, installId, reason, eventIndex, action, session;
    std::string note;             // what a non-event request is about (its session, op, user id)
    std::string sequence;         // "seq" as sent
    int httpStatus = 0;
    bool accepted = false;
    bool scripted = false;
    std::vector<Member> members;  // the events it carries
    std::string namesLower;       // member names, lower case, one a line
  };
  // One arrival at an install: an event, or a request of another endpoint.
  struct Arrival {
    uint64_t requestId = 0;
    double time = 0;
    std::string kind;        // "event" or the endpoint ("start", "resolve", ...)
    std::string name;
    std::optional<double> t;
    int position = -1;
    std::string eventIndex;  // as sent: "N", "aN" or ""
    std::string sequence;    // the request's "seq" (a batch member: none)
    std::optional<int64_t> index;  // eventIndex when it is a plain number
  };
  struct Install {
    std::string account;
    uint64_t requests = 0;
    uint64_t events = 0;
    double firstTime = 0, lastTime = 0;
    std::vector<std::string> sessionOrder;
    std::map<std::string, std::vector<Arrival>> sessions;
    std::map<int64_t, int> plain;   // event index -> requests that carried it
    std::map<int64_t, int> admon;   // "aN" indexes
    size_t duplicates = 0;          // plain indexes that came more than once
    size_t gaps = 0;                // runs missing between the lowest and highest plain index
  };
  struct FilterCache {
    std::string key;
    std::vector<uint32_t> matches;  // positions in rows_
    size_t scanned = 0;             // rows_ looked at so far
  };

  // Copies what the Recorder appended since the last look.
  void sync();
  static Row rowOf(const RequestRecord& record);
  // Adds an accepted row to its install's sessions and index tally.
  void account(const Row& row);
  static bool matches(const Row& row, const InspectorFilter& filter);
  static nlohmann::json rowJson(const Row& row);
  FilterCache& filtered(const InspectorFilter& filter);
  void exportAll(const httplib::Request& req, httplib::Response& res);

  const Recorder& recorder_;
  std::mutex syncMutex_;   // one copier at a time; taken before mutex_
  std::mutex mutex_;
  Recorder::Cursor cursor_;                    // guarded by syncMutex_
  uint64_t generation_ = 0;                    // guarded by mutex_; grows on every reset seen
  std::deque<Row> rows_;                       // guarded by mutex_
  std::map<std::string, Install> installs_;    // guarded by mutex_
  std::vector<FilterCache> caches_;            // guarded by mutex_; most recently used last
};

}  // namespace nuvari::service
