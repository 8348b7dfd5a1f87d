#include "service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "answers.h"
#include "wire.h"

namespace nuvari::service {

namespace {

using json = nlohmann::json;

constexpr const char* kRequestIdHeader = "X-Nuvari-Request-Id";
constexpr size_t kRecordedBodyBytes = 64 * 1024;
constexpr const char* kGarbage = "\x01\x02<<not a property list>>\xff\xfe{\"status\":";

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

double unixNow() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The host of a Host header ("127.0.0.1:8080", "[::1]:80", "localhost").
std::string hostOfHeader(const std::string& header) {
  if (!header.empty() && header[0] == '[') {
    const size_t close = header.find(']');
    return close == std::string::npos ? std::string() : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

bool isLoopbackPeer(const std::string& addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

bool acceptsGzip(const httplib::Request& req) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return false;
  const std::string& ae = it->second;
  for (size_t i = 0; i + 4 <= ae.size(); ++i) {
    auto lower = [&](size_t k) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ae[i + k]))); };
    if (lower(0) == 'g' && lower(1) == 'z' && lower(2) == 'i' && lower(3) == 'p') return true;
  }
  return false;
}

// The encoded answer bytes, plain and gzip-compressed. Most answers repeat
// the one before (every event is answered {"status":"ok"}), so each server
// thread keeps its last answer's bytes instead of encoding and compressing
// the same value again.
struct EncodedAnswer {
  std::string plain;
  std::string gzipped;  // empty until asked for
};

// Equal values of equal types all the way down (1 and 1.0 differ: they are
// encoded differently).
bool sameJson(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameJson(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

const EncodedAnswer& encodeCached(const json& answer, AnswerFormat format, bool gzip) {
  struct Last {
    bool valid = false;
    json answer;
    AnswerFormat format = AnswerFormat::Json;
    EncodedAnswer bytes;
  };
  thread_local Last last;
  if (!last.valid || last.format != format || !sameJson(last.answer, answer)) {
    last.valid = true;
    last.answer = answer;
    last.format = format;
    last.bytes.plain = encodeAnswer(answer, format);
    last.bytes.gzipped.clear();
  }
  if (gzip && last.bytes.gzipped.empty()) last.bytes.gzipped = gzipCompress(last.bytes.plain);
  return last.bytes;
}

// Address text and port of a socket address.
bool describe(const sockaddr_storage& ss, std::string& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  addr = buf;
  return true;
}

// Finds the connection that carries the request and shuts it down, so that the
// client sees the connection end without any answer. The HTTP library does not
// hand out the socket, so it is looked up among the process's descriptors by
// its local and peer ports.
bool dropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirFd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    std::string la, pa;
    int lp = -1, pp = -1;
    if (!describe(local, la, lp) || !describe(peer, pa, pp)) continue;
    if (lp == req.local_port && pp == req.remote_port && pa == req.remote_addr) {
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
      break;
    }
  }
  closedir(dir);
  return done;
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

std::string paramOr(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

}  // namespace

MeasurementService::MeasurementService(ServiceOptions options) : options_(std::move(options)) {
  for (const auto& a : options_.accounts) accounts_.put(a);
  scripts_.add(options_.script);
}

MeasurementService::~MeasurementService() { stop(); }

bool MeasurementService::bind(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const bool tls = !options_.tlsCert.empty() || !options_.tlsKey.empty();
  if (tls && (options_.tlsCert.empty() || options_.tlsKey.empty())) {
    return fail("--tls-cert and --tls-key must be given together");
  }
  if (!tls && !isLoopbackHost(options_.host)) {
    return fail("plain HTTP is served on loopback only; give --tls-cert and --tls-key to listen on " +
                options_.host);
  }
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return fail("cannot load the TLS certificate or key");

  const size_t threads = static_cast<size_t>(std::max(2, options_.threads));
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  // Answers are small writes; without this, delayed ACKs add ~40 ms to each
  // exchange on a kept-alive connection.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(options_.maxBodyBytes);
  server_->set_keep_alive_timeout(2);
  // Clients keep one connection for many requests, as the library does.
  server_->set_keep_alive_max_count(1000000);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  installRoutes();

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  // The HTTP library listens with a tiny backlog; widen it so that a burst of
  // connections waits in the kernel instead of being refused.
  if (listenFd_ >= 0) ::listen(listenFd_, 4096);
  return true;
}

void MeasurementService::run() {
  if (server_) server_->listen_after_bind();
}

void MeasurementService::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->stop();
}

void MeasurementService::pause(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

std::string MeasurementService::origin() const {
  const bool tls = !options_.tlsCert.empty();
  std::string host = options_.host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string MeasurementService::mainBase() const { return origin() + "/main/api/v1/"; }
std::string MeasurementService::alternateBase() const { return origin() + "/alt/api/v1/"; }
std::string MeasurementService::controlBase() const { return origin() + "/control/"; }
std::string MeasurementService::inspectorUrl() const { return origin() + "/inspector/"; }

void MeasurementService::installRoutes() {
  // One pattern for every API path: the HTTP library tries the patterns of a
  // method one by one, so one per endpoint and prefix would cost a regular
  // expression match each on every request. A path that names no endpoint is
  // left unanswered with 404, which the error handler records like any
  // unknown path.
  auto api = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = req.matches[1].str();
    const std::string endpoint = req.matches[2].str();
    const auto& known = apiEndpoints();
    if (std::find(known.begin(), known.end(), endpoint) == known.end()) {
      res.status = 404;
      return;
    }
    handleApi(prefix, endpoint, req, res);
  };
  const std::string apiPath = R"(/(main|alt)/api/v1/([A-Za-z_]+))";
  server_->Post(apiPath, api);
  server_->Get(apiPath, api);
  server_->Put(apiPath, api);
  server_->Delete(apiPath, api);
  for (const std::string name :
       {"requests", "counters", "events", "event-indexes", "admon", "accounts", "script", "reset", "health"}) {
    auto handler = [this, name](const httplib::Request& req, httplib::Response& res) {
      handleControl(name, req, res);
    };
    server_->Get("/control/" + name, handler);
    server_->Post("/control/" + name, handler);
  }
  // The inspector: its page, files and JSON under one pattern (it answers
  // its own 404, so nothing below /inspector/ is recorded as a request).
  server_->Get("/inspector", [](const httplib::Request&, httplib::Response& res) {
    res.set_header(kRequestIdHeader, "0");
    res.set_redirect("/inspector/");
  });
  server_->Get(R"(/inspector/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    handleInspector(req.matches[1].str(), req, res);
  });
  // The e-mail-service redirector answers any path below /esp/.
  server_->Get(R"(/esp(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    handleEspRedirect(req, res);
  });
  httplib::Server::HandlerWithResponse onError = [this](const httplib::Request& req, httplib::Response& res) {
    if (res.has_header(kRequestIdHeader)) return httplib::Server::HandlerResponse::Unhandled;
    handleUnrouted(req, res);
    return httplib::Server::HandlerResponse::Handled;
  };
  server_->set_error_handler(std::move(onError));
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.set_header(kRequestIdHeader, "0");
    sendJson(res, 500, json{{"status", "error"}, {"reason", "internal error"}});
  });
}

void MeasurementService::handleUnrouted(const httplib::Request& req, httplib::Response& res) {
  // Errors the HTTP library raised itself (unknown path, body too large,
  // malformed request) are recorded like any other refusal.
  RequestRecord rec;
  rec.id = recorder_.nextId();
  rec.time = unixNow();
  rec.method = req.method;
  rec.path = req.path;
  rec.remote = req.remote_addr;
  rec.rawQuery = std::string(queryOfTarget(req.target));
  rec.bodySize = req.body.size();
  if (res.status == 413) {
    rec.reason = "body too large";
  } else if (res.status == 404) {
    rec.reason = "unknown path";
  } else {
    rec.reason = "malformed HTTP request (" + std::to_string(res.status) + ")";
  }
  if (req.path.rfind("/main/", 0) == 0) rec.prefix = "main";
  if (req.path.rfind("/alt/", 0) == 0) rec.prefix = "alt";
  json answer{{"status", "error"}, {"reason", rec.reason}};
  rec.answer.httpStatus = res.status;
  rec.answer.format = "json";
  rec.answer.fields = answer;
  res.set_header(kRequestIdHeader, std::to_string(rec.id));
  res.set_content(dumpJson(answer), "application/json; charset=utf-8");
  if (options_.verbose) std::fprintf(stderr, "#%llu %s %s refused: %s\n", static_cast<unsigned long long>(rec.id),
                                     req.method.c_str(), req.path.c_str(), rec.reason.c_str());
  recorder_.add(std::move(rec), {});
}

void MeasurementService::handleApi(const std::string& prefix, const std::string& endpoint,
                                   const httplib::Request& req, httplib::Response& res) {
  RequestRecord rec;
  rec.id = recorder_.nextId();
  rec.time = unixNow();
  rec.method = req.method;
  rec.path = req.path;
  rec.endpoint = endpoint;
  rec.prefix = prefix;
  rec.remote = req.remote_addr;
  rec.rawQuery = std::string(queryOfTarget(req.target));
  rec.bodySize = req.body.size();
  rec.rawBody = req.body.substr(0, kRecordedBodyBytes);
  res.set_header(kRequestIdHeader, std::to_string(rec.id));

  Verification v;
  if (req.method != "POST") {
    v.httpStatus = 405;
    v.reason = "method " + req.method + " not allowed";
  } else if (req.body.size() > options_.maxBodyBytes) {
    v.httpStatus = 413;
    v.reason = "body too large";
  } else {
    VerifyLimits limits;
    limits.maxInflatedBytes = options_.maxInflatedBytes;
    v = verifyRequest(endpoint, rec.rawQuery, req.body, accounts_, limits);
  }
  // What the client asked for.
  AnswerFormat format = AnswerFormat::PlistXml;
  auto rt = v.query.find("rt");
  if (endpoint == "shorten_link" || (rt != v.query.end() && rt->is_string() && *rt == "json")) {
    format = AnswerFormat::Json;
  }

  json answer;
  std::optional<ScriptedAnswer> script;
  int status = 200;
  if (v.accepted) {
    answer = defaultAnswer(endpoint, v);
    // A session start through a short link this service made is answered
    // with its long link.
    auto text = [&v](const char* name) {
      auto it = v.query.find(name);
      return it != v.query.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (endpoint == "start" && text("nuvari_link_resolve_required") == "true") {
      if (std::optional<std::string> longLink = linkBook_.longLinkOf(text("nuvari_link"))) {
        answer["resolved_nuvari_link"] = *longLink;
      }
    }
    script = scripts_.take(endpoint, v.accountKey);
    if (script) {
      if (script->body) {
        answer = *script->body;
      } else {
        for (const auto& name : script->remove) answer.erase(name);
        for (auto it = script->fields.begin(); it != script->fields.end(); ++it) answer[it.key()] = it.value();
      }
      if (script->format) format = *script->format;
      status = script->httpStatus;
    }
  } else {
    answer = json{{"status", "error"}, {"reason", v.reason}};
    status = v.httpStatus;
  }

  if (endpoint == "shorten_link" && v.accepted && answer.is_object()) {
    auto link = answer.find("short_link");
    auto longLink = v.bodyParams.find("long_link");
    if (link != answer.end() && link->is_string() && longLink != v.bodyParams.end() && longLink->is_string()) {
      linkBook_.remember(link->get<std::string>(), longLink->get<std::string>());
    }
  }

  // The verification's decoded parts move into the record; nothing below
  // reads them from v.
  rec.account = std::move(v.accountKey);
  rec.installId = std::move(v.installId);
  rec.eventIndex = std::move(v.eventIndex);
  rec.query = std::move(v.query);
  rec.bodyParams = std::move(v.bodyParams);
  rec.decoded = std::move(v.decoded);
  rec.accepted = v.accepted;
  rec.reason = std::move(v.reason);

  const bool gzip = acceptsGzip(req);
  const auto action = script ? script->action : ScriptedAnswer::Action::Answer;
  const bool sendsBytes = action != ScriptedAnswer::Action::Garbage;
  const EncodedAnswer* encoded = sendsBytes ? &encodeCached(answer, format, gzip) : nullptr;
  rec.answer.httpStatus = status;
  rec.answer.action = actionName(action);
  rec.answer.format = formatName(format);
  rec.answer.delayMs = script ? script->delayMs : 0;
  rec.answer.scripted = script.has_value();
  rec.answer.gzip = gzip && action != ScriptedAnswer::Action::Garbage;
  rec.answer.fields = std::move(answer);
  if (options_.verbose) {
    std::fprintf(stderr, "#%llu %s %s %s%s%s\n", static_cast<unsigned long long>(rec.id), prefix.c_str(),
                 endpoint.c_str(), rec.accepted ? "accepted" : "refused: ", rec.reason.c_str(),
                 script ? " (scripted)" : "");
  }
  std::vector<EventRecord> events = std::move(v.events);
  for (auto& e : events) {
    e.requestId = rec.id;
    e.prefix = prefix;
  }
  recorder_.add(std::move(rec), std::move(events));

  if (script && script->delayMs > 0) pause(script->delayMs);

  res.status = status;
  switch (action) {
    case ScriptedAnswer::Action::Garbage:
      res.set_content(kGarbage, contentTypeOf(format));
      return;
    case ScriptedAnswer::Action::Drop:
      if (dropConnection(req)) {
        res.set_content("", "text/plain");
        return;
      }
      [[fallthrough]];
    case ScriptedAnswer::Action::Truncate: {
      const std::string& bytes = gzip ? encoded->gzipped : encoded->plain;
      if (gzip) res.set_header("Content-Encoding", "gzip");
      const size_t full = bytes.size();
      const size_t keep = action == ScriptedAnswer::Action::Truncate ? full / 2 : 0;
      auto shared = std::make_shared<std::string>(bytes.substr(0, keep));
      res.set_content_provider(full, contentTypeOf(format),
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < shared->size()) sink.write(shared->data() + offset, shared->size() - offset);
                                 return false;  // ends the connection before the promised length
                               });
      return;
    }
    case ScriptedAnswer::Action::Answer:
      break;
  }
  if (gzip) res.set_header("Content-Encoding", "gzip");
  res.set_content(gzip ? encoded->gzipped : encoded->plain, contentTypeOf(format));
}

void MeasurementService::handleInspector(const std::string& path, const httplib::Request& req,
                                         httplib::Response& res) {
  res.set_header(kRequestIdHeader, "0");
  if (!isLoopbackPeer(req.remote_addr)) {
    sendJson(res, 403, json{{"status", "error"}, {"reason", "the inspector answers loopback clients only"}});
    return;
  }
  // A page on another site cannot read the inspector through a name that it
  // points at 127.0.0.1: the request must name a loopback host.
  if (!isLoopbackHost(hostOfHeader(req.get_header_value("Host")))) {
    sendJson(res, 403, json{{"status", "error"}, {"reason", "the inspector answers requests to a loopback host only"}});
    return;
  }
  inspector_.handle(path, req, res);
}

void MeasurementService::handleEspRedirect(const httplib::Request& req, httplib::Response& res) {
  RequestRecord rec;
  rec.id = recorder_.nextId();
  rec.time = unixNow();
  rec.method = req.method;
  rec.path = req.path;
  rec.endpoint = "esp";
  rec.remote = req.remote_addr;
  rec.rawQuery = std::string(queryOfTarget(req.target));
  res.set_header(kRequestIdHeader, std::to_string(rec.id));
  std::map<std::string, std::string> params;
  for (const auto& [name, value] : req.params) params.emplace(name, value);
  for (const auto& [name, value] : params) rec.query[name] = value;
  std::string why;
  std::optional<EspRedirect> redirect = parseEspRedirect(params, &why);
  rec.accepted = redirect.has_value();
  rec.reason = why;
  rec.answer.format = "json";
  if (!redirect) {
    const json answer{{"status", "error"}, {"reason", why}};
    rec.answer.httpStatus = 400;
    rec.answer.fields = answer;
    recorder_.add(std::move(rec), {});
    sendJson(res, 400, answer);
    return;
  }
  rec.answer.httpStatus = redirect->status;
  rec.answer.delayMs = redirect->delayMs;
  rec.answer.fields = json{{"location", redirect->location}};
  if (options_.verbose) {
    std::fprintf(stderr, "#%llu esp redirect -> %s\n", static_cast<unsigned long long>(rec.id),
                 redirect->location.c_str());
  }
  recorder_.add(std::move(rec), {});
  if (redirect->delayMs > 0) pause(redirect->delayMs);
  res.status = redirect->status;
  res.set_header("Location", redirect->location);
  res.set_content("", "text/plain");
}

void MeasurementService::handleControl(const std::string& name, const httplib::Request& req,
                                       httplib::Response& res) {
  res.set_header(kRequestIdHeader, "0");
  if (!isLoopbackPeer(req.remote_addr)) {
    sendJson(res, 403, json{{"status", "error"}, {"reason", "the control API answers loopback clients only"}});
    return;
  }
  const bool post = req.method == "POST";
  auto badRequest = [&](const std::string& why) { sendJson(res, 400, json{{"status", "error"}, {"reason", why}}); };
  auto parseBody = [&](json& out) {
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
      badRequest("body is not JSON");
      return false;
    }
    return true;
  };
  RequestFilter filter;
  filter.endpoint = paramOr(req, "endpoint");
  filter.account = paramOr(req, "account");
  filter.prefix = paramOr(req, "prefix");
  filter.verdict = paramOr(req, "verdict");
  std::string since = paramOr(req, "since");
  if (!since.empty()) filter.since = std::strtoull(since.c_str(), nullptr, 10);

  if (name == "health" && !post) {
    sendJson(res, 200, json{{"status", "ok"}, {"main", mainBase()}, {"alternate", alternateBase()}});
  } else if (name == "requests" && !post) {
    sendJson(res, 200, recorder_.requests(filter));
  } else if (name == "events" && !post) {
    sendJson(res, 200, recorder_.events(filter, paramOr(req, "install_id"), paramOr(req, "name")));
  } else if (name == "counters" && !post) {
    json c = recorder_.counters();
    c["scripted_pending"] = scripts_.pending();
    sendJson(res, 200, c);
  } else if (name == "event-indexes" && !post) {
    sendJson(res, 200, recorder_.eventIndexes());
  } else if (name == "admon" && !post) {
    sendJson(res, 200, recorder_.admonAggregates());
  } else if (name == "accounts" && !post) {
    sendJson(res, 200, accounts_.describe());
  } else if (name == "accounts" && post) {
    json body;
    if (!parseBody(body)) return;
    std::string why;
    auto list = parseAccounts(body, &why);
    if (!list) return badRequest(why);
    for (auto& a : *list) accounts_.put(std::move(a));
    sendJson(res, 200, json{{"status", "ok"}, {"added", list->size()}});
  } else if (name == "script" && post) {
    json body;
    if (!parseBody(body)) return;
    std::string why;
    auto list = parseScript(body, &why);
    if (!list) return badRequest(why);
    size_t n = list->size();
    scripts_.add(std::move(*list));
    sendJson(res, 200, json{{"status", "ok"}, {"added", n}});
  } else if (name == "script" && !post) {
    sendJson(res, 200, json{{"pending", scripts_.pending()}});
  } else if (name == "reset" && post) {
    recorder_.reset();
    scripts_.clear();
    linkBook_.clear();
    sendJson(res, 200, json{{"status", "ok"}});
  } else {
    sendJson(res, 405, json{{"status", "error"}, {"reason", "method not allowed"}});
  }
}

}  // namespace nuvari::service
