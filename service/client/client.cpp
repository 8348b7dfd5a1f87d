/*
 * Runs the service binary as a child process and drives it over HTTP. Construction goes straight
 * into start(), which blocks until the child prints one line naming its three base URLs; those
 * bases, the port, the pid and the pipe's read end are the state the other methods share. Queries
 * and commands pass through control(), which needs the control base from that line, and the
 * waiting methods simply repeat such queries. stop() ends and reaps the child. The free functions
 * at the end build signed or compressed request text and decode answers without needing a running
 * process.
 */
#include "nuvari_service/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "answers.h"
#include "wire.h"

extern char** environ;

namespace nuvari::service {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

#ifndef NUVARI_SERVICE_DEFAULT_BINARY
#define NUVARI_SERVICE_DEFAULT_BINARY "nuvari-service"
#endif

// Value of "name=" in the listening line.
std::string fieldOf(const std::string& line, const std::string& name) {
  std::string key = name + "=";
  size_t pos = 0;
  while ((pos = line.find(key, pos)) != std::string::npos) {
    // A match counts only at the start or after a space, so a key that merely ends in the name is
    // skipped: for "main" in "listening domain=a main=b", the hit inside "domain=" is passed over
    // and the result is "b".
    if (pos == 0 || line[pos - 1] == ' ') {
      size_t start = pos + key.size();
      size_t end = line.find(' ', start);
      return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += key.size();
  }
  return {};
}

int portOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return -1;
  size_t slash = url.find('/', scheme + 3);
  std::string hostPort = url.substr(scheme + 3, slash - scheme - 3);
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  return std::atoi(hostPort.c_str() + colon + 1);
}

// Joins the pairs in the given order, which matters because signedQuery hashes this exact text.
// Pairs with an empty value are left out altogether: a=1, b empty, c=2 gives "a=1&c=2". Keys are
// written unencoded.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    if (!out.empty()) out += '&';
    out += k + "=" + percentEncode(v);
  }
  return out;
}

}  // namespace

ServiceProcess::ServiceProcess(std::initializer_list<std::pair<std::string, std::string>> accounts) {
  for (const auto& [key, secret] : accounts) settings_.accounts.push_back(AccountSpec{key, secret, false});
  start();
}

ServiceProcess::ServiceProcess(ServiceSettings settings) : settings_(std::move(settings)) { start(); }

ServiceProcess::~ServiceProcess() { stop(); }

// Reports failure through error_ rather than by throwing. When the child cannot be started or does
// not announce all three bases, mainBase_ is left empty as well.
void ServiceProcess::start() {
  std::vector<std::string> args;
  args.push_back(settings_.binary.empty() ? std::string(NUVARI_SERVICE_DEFAULT_BINARY) : settings_.binary);
  args.push_back("--listen");
  // Port 0 lets the system pick a free port, so the real one is known only from the listening
  // line.
  args.push_back("127.0.0.1:0");
  for (const auto& a : settings_.accounts) {
    if (a.assignNdid) continue;  // given through the control API after start
    args.push_back("--account");
    args.push_back(a.key + ":" + a.secret);
  }
  if (!settings_.scriptFile.empty()) {
    args.push_back("--script");
    args.push_back(settings_.scriptFile);
  }
  if (!settings_.tlsCert.empty()) {
    args.push_back("--tls-cert");
    args.push_back(settings_.tlsCert);
    args.push_back("--tls-key");
    args.push_back(settings_.tlsKey);
  }
  if (settings_.verbose) args.push_back("--verbose");
  for (const auto& a : settings_.extraArgs) args.push_back(a);

  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the child; only the copy that dup2 places
  // on its stdout survives the exec, because dup2 clears the flag on the copy.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child starts with default signal handling and nothing blocked, even
  // when the test program blocks signals in its own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path without searching PATH, and returns its error number
  // instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end; otherwise read() would never see end of file when the
  // child dies early, and the loop would sit out the whole timeout.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error_ = "cannot start " + args[0] + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;
  stdoutFd_ = fds[0];

  std::string line;
  const auto deadline = Clock::now() + settings_.startTimeout;
  // The line may arrive in pieces, so reading goes on until a newline. Each poll gets only what is
  // left of one fixed deadline: with a 5000 ms timeout and 1200 ms used, it waits at most 3800 ms.
  // A poll that times out returns to the top, where the deadline check sets the error.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error_ = "the service did not report listening in time";
      break;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(stdoutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = "the service ended before listening (see its stderr)";
      break;
    }
    line.append(buf, static_cast<size_t>(got));
  }
  if (error_.empty() && line.rfind("listening ", 0) == 0) {
    line = line.substr(0, line.find('\n'));
    mainBase_ = fieldOf(line, "main");
    alternateBase_ = fieldOf(line, "alternate");
    controlBase_ = fieldOf(line, "control");
    port_ = portOf(mainBase_);
  }
  if (mainBase_.empty() || alternateBase_.empty() || controlBase_.empty()) {
    // An error from the read loop says more about the cause, so it is kept over this general one.
    if (error_.empty()) error_ = "unexpected first line from the service: " + line;
    mainBase_.clear();
    stop();
    return;
  }
  // These accounts wait until now because addAccount() goes through control(), which needs
  // controlBase_. A failure sets error_ but leaves the service running.
  for (const auto& a : settings_.accounts) {
    if (a.assignNdid && !addAccount(a)) error_ = "cannot add account " + a.key;
  }
}

std::string ServiceProcess::origin() const {
  size_t scheme = controlBase_.find("://");
  if (scheme == std::string::npos) return {};
  return controlBase_.substr(0, controlBase_.find('/', scheme + 3));
}

// True only when the child exits with status 0 within five seconds of SIGTERM. With no child
// running it returns false and does nothing, so the destructor may follow an explicit stop().
bool ServiceProcess::stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status = 0;
  bool exited = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    // SIGKILL cannot be caught or ignored, so the wait after it may block.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // The read end stays open until the child is gone, since closing it sooner would make the
  // child's writes to stdout fail.
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives nothing when there is no control base, no HTTP answer, or a body that is not JSON. The
// HTTP status is not examined, so an error answer with a JSON body is returned like any other. Any
// method but "POST" is sent as GET, and a POST without a body sends "{}".
std::optional<json> ServiceProcess::control(const std::string& method, const std::string& path,
                                            const json* body) const {
  if (controlBase_.empty()) return std::nullopt;
  std::string base = origin();
  std::string prefix = controlBase_.substr(base.size());
  httplib::Client cli(base);
  if (!settings_.caFile.empty()) cli.set_ca_cert_path(settings_.caFile.c_str());
  cli.set_connection_timeout(std::chrono::seconds(2));
  cli.set_read_timeout(std::chrono::seconds(10));
  httplib::Result res = method == "POST"
                            ? cli.Post((prefix + path).c_str(), body ? body->dump() : std::string("{}"),
                                       "application/json")
                            : cli.Get((prefix + path).c_str());
  if (!res) return std::nullopt;
  json parsed = json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Empty filters are left out of the query. An empty array can mean either no match or a failed
// call.
json ServiceProcess::requests(const std::string& endpoint, const std::string& account, uint64_t since) const {
  std::string path = "requests?since=" + std::to_string(since);
  if (!endpoint.empty()) path += "&endpoint=" + percentEncode(endpoint);
  if (!account.empty()) path += "&account=" + percentEncode(account);
  auto out = control("GET", path);
  return out && out->is_array() ? *out : json::array();
}

json ServiceProcess::events(const std::string& name, const std::string& installId) const {
  std::string path = "events?since=0";
  if (!name.empty()) path += "&name=" + percentEncode(name);
  if (!installId.empty()) path += "&install_id=" + percentEncode(installId);
  auto out = control("GET", path);
  return out && out->is_array() ? *out : json::array();
}

json ServiceProcess::counters() const { return control("GET", "counters").value_or(json::object()); }

json ServiceProcess::eventIndexes() const { return control("GET", "event-indexes").value_or(json::object()); }

json ServiceProcess::admonAggregates() const { return control("GET", "admon").value_or(json::object()); }

EventIndexSummary ServiceProcess::eventIndexSummary(const std::string& installId) const {
  EventIndexSummary s;
  json all = eventIndexes();
  auto installs = all.find("installs");
  if (installs == all.end() || !installs->is_object()) return s;
  // Over several installs the counts are summed and the index lists merged.
  std::set<int64_t> indexes, duplicateIndexes;
  for (auto it = installs->begin(); it != installs->end(); ++it) {
    if (!installId.empty() && it.key() != installId) continue;
    const json& e = it.value();
    s.distinct += e.value("distinct", size_t{0});
    s.duplicates += e.value("duplicates", size_t{0});
    s.extraArrivals += e.value("extra_arrivals", size_t{0});
    for (const auto& i : e.value("indexes", json::array())) indexes.insert(i.get<int64_t>());
    for (const auto& i : e.value("duplicate_indexes", json::array())) duplicateIndexes.insert(i.get<int64_t>());
    const json admonPart = e.value("admon", json::object());
    s.admonDistinct += admonPart.value("distinct", size_t{0});
    s.admonDuplicates += admonPart.value("duplicates", size_t{0});
    s.events += e.value("events", uint64_t{0});
    s.requests += e.value("requests", uint64_t{0});
  }
  s.indexes.assign(indexes.begin(), indexes.end());
  s.duplicateIndexes.assign(duplicateIndexes.begin(), duplicateIndexes.end());
  return s;
}

// The endpoint argument overrides one already in the entry, and an entry that is not an object is
// replaced by an empty one. The result is sent as a list of one.
bool ServiceProcess::script(const std::string& endpoint, const json& entry) const {
  json e = entry.is_object() ? entry : json::object();
  e["endpoint"] = endpoint;
  return script(json::array({e}));
}

bool ServiceProcess::script(const json& entries) const {
  auto out = control("POST", "script", &entries);
  return out && out->value("status", "") == "ok";
}

bool ServiceProcess::reset() const {
  auto out = control("POST", "reset");
  return out && out->value("status", "") == "ok";
}

bool ServiceProcess::addAccount(const AccountSpec& account) const {
  json body{{"key", account.key}, {"secret", account.secret}, {"assign_ndid", account.assignNdid}};
  auto out = control("POST", "accounts", &body);
  return out && out->value("status", "") == "ok";
}

// Asks once before looking at the clock, so a zero timeout still gives one reading. On timeout it
// returns what has arrived, so the caller must check the size. The deadline is tested between
// queries, and a slow query can run past it.
json ServiceProcess::waitForRequests(const std::string& endpoint, size_t count,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  json got = requests(endpoint);
  while (got.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = requests(endpoint);
  }
  return got;
}

json ServiceProcess::waitForEvents(size_t count, const std::string& name, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  json got = events(name);
  while (got.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = events(name);
  }
  return got;
}

// The hash covers the secret, a "?" and the encoded query: for a=1 and secret "s" it is taken over
// "s?a=1". The h parameter comes last and is not itself signed.
std::string signedQuery(const std::vector<std::pair<std::string, std::string>>& params, const std::string& secret) {
  std::string q = queryString(params);
  return q + "&h=" + sha1Hex(secret + "?" + q);
}

// The JSON object sorts its keys and keeps the last of any duplicates, so b=2, a=1 is signed as
// {"a":"1","b":"2"}. The payload travels as a string inside the outer object, which preserves the
// exact text that was hashed. Without parameters the body is a bare, unsigned "{}".
std::string signedBody(const std::vector<std::pair<std::string, std::string>>& bodyParams,
                       const std::string& secret) {
  json payload = json::object();
  for (const auto& [k, v] : bodyParams) payload[k] = v;
  if (payload.empty()) return "{}";
  std::string p = payload.dump();
  return json{{"payload", p}, {"signature", sha1Hex(secret + p)}}.dump();
}

std::string sha1HexOf(std::string_view bytes) { return sha1Hex(bytes); }

std::string batchEventsText(const json& entries, bool plain) {
  if (plain) return json{{"events", entries}}.dump();
  // Compressed bytes are not valid JSON text, so they are base64-encoded before being wrapped.
  return json{{"jz64events", base64Encode(zlibCompress(entries.dump()))}}.dump();
}

std::string urlEncode(std::string_view text) { return percentEncode(text); }

std::optional<json> decodeAnswerBody(std::string_view bytes) {
  // JSON is tried first, with exceptions off; a binary or XML property list is not valid JSON and
  // so falls through to the second decoder.
  json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  return decodePropertyList(bytes);
}

std::optional<std::string> gunzip(std::string_view bytes) { return gzipInflate(bytes, 64u * 1024 * 1024); }

// Searching backwards from position 0 tests the prefix alone and does not scan the rest; input
// shorter than the marker gives false.
bool isBinaryPropertyList(std::string_view bytes) { return bytes.rfind("bplist00", 0) == 0; }

}  // namespace nuvari::service
