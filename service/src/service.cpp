/*
 * Binds an HTTP server and dispatches its requests by path to the measurement API, the control
 * API, the inspector and the e-mail redirector. An API request is verified, given a default,
 * scripted or error answer, encoded, recorded and then sent, so the recorder knows a request
 * before its client sees the answer. Accounts, scripted answers, short links and the recorder are
 * shared by the server's threads. bind() comes before run() and before the base URLs are read,
 * since it sets the port; stop() may come from another thread and also cuts short the delays that
 * handlers are waiting out.
 */
#include "service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "answers.h"
#include "http_server.h"
#include "wire.h"

namespace nuvari::service {

namespace {

using json = nlohmann::json;

// Carries the number under which the request was recorded; "0" goes with answers of the control
// API and the inspector, which are not recorded.
constexpr const char* kRequestIdHeader = "X-Nuvari-Request-Id";
// A longer body is recorded up to this size, while the record's bodySize still gives the full
// length.
constexpr size_t kRecordedBodyBytes = 64 * 1024;
constexpr const char* kGarbage = "\x01\x02<<not a property list>>\xff\xfe{\"status\":";

// Invalid UTF-8, which a client may have sent and an answer may repeat, is replaced; the library's
// default handler would throw instead.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

double unixNow() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// "localhost", "::1" or an IPv4 address in 127.0.0.0/8, written as an
// address: a name such as "127.0.0.1.example" is no loopback host.
bool isLoopbackHost(const std::string& host) {
  in_addr v4{};
  return host == "localhost" || host == "::1" ||
         (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

// The host of a Host header ("127.0.0.1:8080", "[::1]:80", "localhost").
std::string hostOfHeader(const std::string& header) {
  // "[::1]:80" has its bracket closed at index 4, so the three characters from index 1 are the
  // host "::1". Without a closing bracket the result is empty, which isLoopbackHost refuses.
  if (!header.empty() && header[0] == '[') {
    const size_t close = header.find(']');
    return close == std::string::npos ? std::string() : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

// Tests how the address text begins. The last form is an IPv4 client as seen by an IPv6 socket.
bool isLoopbackPeer(const std::string& addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

bool acceptsGzip(const httplib::Request& req) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return false;
  const std::string& ae = it->second;
  // Looks for the four letters at each position, in upper or lower case. The bound keeps ae[i + 3]
  // inside the text, and a value shorter than four characters never enters the loop.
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
    // Objects keep their keys sorted, so equal ones can be walked in step, whatever order the keys
    // were added in.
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
  // The library's == takes 1 and 1.0 as equal, which is why the types were compared first. A
  // signed and an unsigned 1 also count as different here; that costs one more encoding, not a
  // wrong answer.
  return a == b;
}

// Returns a reference into the calling thread's own cache, so no lock is needed, but the bytes
// last only until the next call on the same thread. The format is part of the comparison because
// the same value encodes differently as JSON and as a property list.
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
  // Compressed on first demand and kept beside the plain bytes; a new answer clears it above, so
  // the two always belong together.
  if (gzip && last.bytes.gzipped.empty()) last.bytes.gzipped = gzipCompress(last.bytes.plain);
  return last.bytes;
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

// Checks the options, then creates the server and binds it. On failure it returns false with the
// reason in *error, if error is not null. Until it succeeds, run() has no bound server to serve
// with and the URLs have no port.
bool MeasurementService::bind(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Either file alone counts as a wish for TLS, so that a forgotten second option is reported
  // instead of falling back to plain HTTP.
  const bool tls = !options_.tlsCert.empty() || !options_.tlsKey.empty();
  if (tls && (options_.tlsCert.empty() || options_.tlsKey.empty())) {
    return fail("--tls-cert and --tls-key must be given together");
  }
  if (!tls && !isLoopbackHost(options_.host)) {
    return fail("plain HTTP is served on loopback only; give --tls-cert and --tls-key to listen on " +
                options_.host);
  }
  HttpServerOptions http;
  http.host = options_.host;
  http.port = options_.port;
  if (tls) {
    http.tlsCert = options_.tlsCert;
    http.tlsKey = options_.tlsKey;
  }
  http.threads = std::max(2, options_.threads);
  http.maxBodyBytes = options_.maxBodyBytes;
  http.requestTimeoutMs = options_.requestTimeoutMs;
  // The first callback gets the requests to dispatch, the second the errors that the HTTP library
  // raised itself. Both capture this, so the service must outlive the server's work.
  server_ = std::make_unique<HttpServer>(
      http, [this](httplib::Request& req, httplib::Response& res, HttpExchange& exchange) { route(req, res, exchange); },
      [this](const httplib::Request& req, httplib::Response& res) { handleUnrouted(req, res); });
  if (!server_->bind(error)) return false;
  // Read back from the server because a configured port of 0 lets the system pick one.
  port_ = server_->port();
  return true;
}

void MeasurementService::run() {
  if (server_) server_->run();
}

// Sets the flag under the mutex, so a pause() that has just tested it cannot miss the wake-up.
// Nothing here clears the flag again: once stopped, later pauses return at once. The destructor
// calls this too, so it may run a second time after a stop by signal.
void MeasurementService::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (server_) server_->stop();
}

// Waits up to ms milliseconds on the handler's own thread, which serves nothing else meanwhile.
// The predicate keeps a spurious wake-up from ending the delay early.
void MeasurementService::pause(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Gives an address that a client can connect to: a wildcard host is replaced by the loopback
// address of its family, and an IPv6 host gets brackets to set it apart from the port. So "::"
// becomes "::1" and then "[::1]".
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

// Tries the path forms in turn, and each match answers and returns; what is left is recorded as a
// 404. Control and inspector paths come before that fallback, so they never enter the record they
// are used to look at. An exception from a handler ends here as a 500.
void MeasurementService::route(httplib::Request& req, httplib::Response& res, HttpExchange& exchange) {
  try {
    const std::string& path = req.path;
    const std::string& method = req.method;
    const bool get = method == "GET" || method == "HEAD";
    // The API: /main/api/v1/NAME and /alt/api/v1/NAME. The query stays
    // unparsed here: verification reads it as sent.
    for (const char* prefix : {"main", "alt"}) {
      const std::string_view p(path);
      const size_t n = std::strlen(prefix);
      // The slash, the prefix and "/api/v1/" take n + 9 characters: 13 for "main", so the name
      // starts at index 13. Requiring more than that rules out an empty name.
      if (p.size() <= n + 9 || p[0] != '/' || p.compare(1, n, prefix) != 0 || p.compare(n + 1, 8, "/api/v1/") != 0) {
        continue;
      }
      const std::string_view name = p.substr(n + 9);
      const bool word = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      });
      const auto& known = apiEndpoints();
      // GET, PUT and DELETE are let through to handleApi, which refuses them with 405 and records
      // them under their endpoint. Another method, or an unknown name, ends as an unknown path.
      if (word && (get || method == "POST" || method == "PUT" || method == "DELETE") &&
          std::find(known.begin(), known.end(), name) != known.end()) {
        handleApi(prefix, std::string(name), req, res, exchange);
        return;
      }
      break;
    }
    const size_t q = req.target.find('?');
    // Called once a path has matched one of the forms below, so an API request reaches
    // verification with its query as sent.
    auto parseParams = [&] {
      if (q != std::string::npos) parseQueryParams(req.target.substr(q + 1), req.params);
    };
    static const std::vector<std::string> kControl = {"requests", "counters", "events", "event-indexes", "admon",
                                                      "accounts", "script",   "reset",  "health"};
    if (path.rfind("/control/", 0) == 0 && (get || method == "POST") &&
        std::find(kControl.begin(), kControl.end(), path.substr(9)) != kControl.end()) {
      parseParams();
      handleControl(path.substr(9), req, res);
      return;
    }
    // The inspector: its page, files and JSON (it answers its own 404, so
    // nothing below /inspector/ is recorded as a request).
    if (get && path == "/inspector") {
      res.set_header(kRequestIdHeader, "0");
      res.set_redirect("/inspector/");
      return;
    }
    if (get && path.rfind("/inspector/", 0) == 0) {
      parseParams();
      handleInspector(path.substr(11), req, res);
      return;
    }
    // The e-mail-service redirector answers any path below /esp/.
    if (get && (path == "/esp" || path.rfind("/esp/", 0) == 0)) {
      parseParams();
      handleEspRedirect(req, res);
      return;
    }
    // Set first, because handleUnrouted picks the recorded reason by the status.
    res.status = 404;
    handleUnrouted(req, res);
  } catch (...) {
    // Starts from an empty response, so headers or content set before the exception do not go out
    // with the error.
    res = httplib::Response();
    res.set_header(kRequestIdHeader, "0");
    sendJson(res, 500, json{{"status", "error"}, {"reason", "internal error"}});
  }
}

// Takes the status already in res, words a reason for it, then records and answers the refusal.
// Both the server and route() come here.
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
  } else if (res.status == 408) {
    rec.reason = "request not complete in time";
  } else {
    rec.reason = "malformed HTTP request (" + std::to_string(res.status) + ")";
  }
  // Set even when no endpoint matched, so filtering the record by prefix also finds misspelled API
  // paths.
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

// Works in a fixed order: verify, choose the answer, encode it, record, wait, send. Several steps
// move data out of req, v and answer, so a new step must come before the move of what it reads.
// Recording comes before the delay and the sending, so even a request whose connection is dropped
// on purpose is in the record.
void MeasurementService::handleApi(const std::string& prefix, const std::string& endpoint, httplib::Request& req,
                                   httplib::Response& res, HttpExchange& exchange) {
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
    // Bounds the size after decompression, which the check of the body as received cannot do.
    limits.maxInflatedBytes = options_.maxInflatedBytes;
    v = verifyRequest(endpoint, rec.rawQuery, req.body, accounts_, limits);
  }
  // Nothing reads the body after verification: a body short enough to be
  // recorded whole moves into the record.
  if (req.body.size() <= kRecordedBodyBytes) {
    rec.rawBody = std::move(req.body);
  } else {
    rec.rawBody = req.body.substr(0, kRecordedBodyBytes);
  }
  // What the client asked for.
  AnswerFormat format = AnswerFormat::PlistXml;
  // The "rt" parameter counts only as the exact string "json"; otherwise the answer is an XML
  // property list, except for shorten_link. A scripted answer may still change the format below.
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
    // Taken for accepted requests only, so a refused one leaves the waiting scripted answers
    // untouched.
    script = scripts_.take(endpoint, v.accountKey);
    if (script) {
      // A scripted body replaces the whole answer. Otherwise names are removed first and fields
      // set after, so a name in both lists ends up with the scripted value.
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

  // Runs after the script was applied, so the short link remembered is the one the client is
  // really sent. A scripted body may be any JSON, hence the check for an object.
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
  // Encoded before the answer moves into the record. The pointer is null for Garbage alone, whose
  // case below returns without reading it, and it stays valid through the pause because this
  // thread encodes nothing else meanwhile.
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
  // Ties each event to its request; the number was given here and not passed to the verification.
  for (auto& e : events) {
    e.requestId = rec.id;
    e.prefix = prefix;
  }
  recorder_.add(std::move(rec), std::move(events));

  // The whole exchange is already recorded, so the control API and the inspector can show it while
  // the client still waits.
  if (script && script->delayMs > 0) pause(script->delayMs);

  res.status = status;
  switch (action) {
    case ScriptedAnswer::Action::Garbage:
      // Sent under the content type of the format asked for, so the client's parser gets to see
      // the bytes.
      res.set_content(kGarbage, contentTypeOf(format));
      return;
    case ScriptedAnswer::Action::Drop:
      exchange.drop();
      return;
    // Promises the full length but sends half: of the 15 bytes of {"status":"ok"}, the client gets
    // 7. With gzip the compressed bytes are cut, so the client holds a broken stream.
    case ScriptedAnswer::Action::Truncate: {
      const std::string& bytes = gzip ? encoded->gzipped : encoded->plain;
      if (gzip) res.set_header("Content-Encoding", "gzip");
      const size_t full = bytes.size();
      // The provider runs after this method has returned, so it shares ownership of its own copy
      // instead of pointing into the thread's cache.
      auto shared = std::make_shared<std::string>(bytes.substr(0, full / 2));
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
  // Checked here as well as in bind(), because with TLS the service may listen on other than
  // loopback addresses.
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

// Records the click under the endpoint "esp", without account or prefix, then waits and redirects.
// A refused request is answered 400 at once, with no delay.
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
  // emplace keeps the first value of a repeated name, so the record and the redirect are read from
  // the same one.
  for (const auto& [name, value] : req.params) params.emplace(name, value);
  for (const auto& [name, value] : params) rec.query[name] = value;
  std::string why;
  std::optional<EspRedirect> redirect = parseEspRedirect(params, &why);
  rec.accepted = redirect.has_value();
  // Stays empty for an accepted redirect, as the parser writes a reason only when it fails.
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

// Answers by name and method after two checks on who is asking. route() lets through known names
// only, so the last branch means a known name with the wrong method. HEAD is treated like GET.
void MeasurementService::handleControl(const std::string& name, const httplib::Request& req,
                                       httplib::Response& res) {
  res.set_header(kRequestIdHeader, "0");
  if (!isLoopbackPeer(req.remote_addr)) {
    sendJson(res, 403, json{{"status", "error"}, {"reason", "the control API answers loopback clients only"}});
    return;
  }
  // Nor can a page on another site reach it through a name of its own
  // pointed at 127.0.0.1.
  if (!isLoopbackHost(hostOfHeader(req.get_header_value("Host")))) {
    sendJson(res, 403,
             json{{"status", "error"}, {"reason", "the control API answers requests to a loopback host only"}});
    return;
  }
  const bool post = req.method == "POST";
  auto badRequest = [&](const std::string& why) { sendJson(res, 400, json{{"status", "error"}, {"reason", why}}); };
  auto parseBody = [&](json& out) {
    // With exceptions turned off, bad JSON comes back as a discarded value. On false the 400 is
    // already set, so callers just return.
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
      badRequest("body is not JSON");
      return false;
    }
    return true;
  };
  // Built for any name, though just "requests" and "events" use it; an absent parameter leaves its
  // text empty.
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
    // The whole list was parsed before the first account is stored, so a bad body adds none.
    // Moving the elements out leaves the vector's size as it was, so it can still be reported
    // below.
    for (auto& a : *list) accounts_.put(std::move(a));
    sendJson(res, 200, json{{"status", "ok"}, {"added", list->size()}});
  } else if (name == "script" && post) {
    json body;
    if (!parseBody(body)) return;
    std::string why;
    auto list = parseScript(body, &why);
    if (!list) return badRequest(why);
    // Counted first, because here the vector itself is moved away.
    size_t n = list->size();
    scripts_.add(std::move(*list));
    sendJson(res, 200, json{{"status", "ok"}, {"added", n}});
  } else if (name == "script" && !post) {
    sendJson(res, 200, json{{"pending", scripts_.pending()}});
  } else if (name == "reset" && post) {
    // Forgets requests, waiting scripted answers and short links. Accounts stay, including those
    // added through this API, so clients can go on without registering them again.
    recorder_.reset();
    scripts_.clear();
    linkBook_.clear();
    sendJson(res, 200, json{{"status", "ok"}});
  } else {
    sendJson(res, 405, json{{"status", "error"}, {"reason", "method not allowed"}});
  }
}

}  // namespace nuvari::service
