// Client of the stand-in measurement service, for tests, the host and
// benchmarks: starts `nuvari-service` as a child process on a free port, stops
// it, and reads and steers it through its control API. A ServiceProcess is
// made and destroyed on one thread; its control calls may be used from any
// thread meanwhile. It owns the child process and ends it on destruction.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace nuvari::service {

struct AccountSpec {
  std::string key;
  std::string secret;
  bool assignNdid = false;  // resolve answers assign an "ndid"
};

struct ServiceSettings {
  std::vector<AccountSpec> accounts;
  std::string binary;                   // empty: the nuvari-service built with this client
  std::string scriptFile;               // --script FILE
  std::string tlsCert, tlsKey;          // both set: HTTPS
  std::string caFile;                   // CA for control calls over HTTPS
  std::vector<std::string> extraArgs;   // appended to the command line
  bool verbose = false;                 // the service logs each request on stderr
  std::chrono::milliseconds startTimeout{10000};
};

// Distinct and repeated event indexes of one install (or of all installs).
struct EventIndexSummary {
  size_t distinct = 0;                  // different "event_index" values
  size_t duplicates = 0;                // values that arrived more than once
  size_t extraArrivals = 0;             // arrivals beyond the first, summed
  std::vector<int64_t> indexes;         // sorted
  std::vector<int64_t> duplicateIndexes;
  uint64_t events = 0;                  // events incl. batch members
  uint64_t requests = 0;                // accepted requests
  size_t admonDistinct = 0;             // "aN" indexes of ad revenue events
  size_t admonDuplicates = 0;
};

class ServiceProcess {
 public:
  // Starts the service with these accounts (key, secret). Blocks until the
  // service printed its "listening" line or the start timeout passed; check
  // running() and error().
  ServiceProcess(std::initializer_list<std::pair<std::string, std::string>> accounts);
  explicit ServiceProcess(ServiceSettings settings);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool running() const { return pid_ > 0 && !mainBase_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& mainBase() const { return mainBase_; }        // ends in "/api/v1/"
  const std::string& alternateBase() const { return alternateBase_; }
  const std::string& controlBase() const { return controlBase_; }  // ends in "/control/"
  // scheme://host:port of the listener.
  std::string origin() const;
  std::string inspectorUrl() const { return origin() + "/inspector/"; }  // the page a person opens
  int port() const { return port_; }

  // Sends SIGTERM and waits (up to a few seconds, then SIGKILL). True when the
  // service exited with status 0. Blocks; idempotent.
  bool stop();

  // Recorded requests, newest last; filters left empty match everything,
  // since = only records with a greater id. Empty list when unreachable.
  nlohmann::json requests(const std::string& endpoint = "", const std::string& account = "",
                          uint64_t since = 0) const;
  // Decoded events (batch members one by one), filtered by name when given.
  nlohmann::json events(const std::string& name = "", const std::string& installId = "") const;
  nlohmann::json counters() const;
  nlohmann::json eventIndexes() const;
  // The ad revenue aggregates received, per install ({"installs": {ID:
  // {"aggregates","reports","debug_aggregates","unaggregated",
  // "by_platform_currency": {"PLATFORM/CURRENCY": {"aggregates","reports","r","ad_revenue"}}}}}).
  nlohmann::json admonAggregates() const;
  // Summary for one install id, or over all installs when installId is empty.
  EventIndexSummary eventIndexSummary(const std::string& installId = "") const;

  // Queues one scripted answer for the endpoint (members as in the README:
  // fields, remove, body, http_status, delay_ms, action, format, times,
  // always, account). False when the service refused it.
  bool script(const std::string& endpoint, const nlohmann::json& entry) const;
  // Queues a list of entries, each naming its endpoint.
  bool script(const nlohmann::json& entries) const;
  bool reset() const;
  bool addAccount(const AccountSpec& account) const;

  // Polls until at least count requests to the endpoint are recorded (any
  // endpoint when empty) or the timeout passes; gives what was recorded.
  nlohmann::json waitForRequests(const std::string& endpoint, size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // Polls until at least count decoded events (with this name, when given)
  // are recorded or the timeout passes; gives what was recorded.
  nlohmann::json waitForEvents(size_t count, const std::string& name = "",
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // Raw control call: GET or POST of path below the control base. nullopt
  // when the service cannot be reached or answers no JSON.
  std::optional<nlohmann::json> control(const std::string& method, const std::string& path,
                                        const nlohmann::json* body = nullptr) const;

 private:
  void start();

  ServiceSettings settings_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int port_ = -1;
  std::string mainBase_, alternateBase_, controlBase_;
  std::string error_;
};

// Builders of signed requests, for tests that talk to the service directly.
// The query text "k1=v1&...&h=H" (percent-encoded; h over secret + "?" + text).
std::string signedQuery(const std::vector<std::pair<std::string, std::string>>& params,
                        const std::string& secret);
// The body {"payload": P, "signature": S} for these body parameters, or "{}".
std::string signedBody(const std::vector<std::pair<std::string, std::string>>& bodyParams,
                       const std::string& secret);
// Lower-case hex SHA-1.
std::string sha1HexOf(std::string_view bytes);
// The "e" text of a batch: {"jz64events": Base64(zlib(JSON list))}, or with
// plain = true {"events": list}.
std::string batchEventsText(const nlohmann::json& entries, bool plain);
// Percent-encoding as the service expects it.
std::string urlEncode(std::string_view text);
// An answer body as JSON: JSON text or an XML/binary property list; nullopt otherwise.
std::optional<nlohmann::json> decodeAnswerBody(std::string_view bytes);
// Inflates a gzip stream; nullopt when broken.
std::optional<std::string> gunzip(std::string_view bytes);
// True when the bytes are a binary property list.
bool isBinaryPropertyList(std::string_view bytes);

}  // namespace nuvari::service
