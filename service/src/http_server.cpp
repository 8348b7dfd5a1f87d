#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "wire.h"

namespace nuvari::service {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Bodies up to this size go out in one write with the head.
constexpr size_t kInlineBody = 64 * 1024;
// After a refusal the connection is closed only once the client has stopped
// sending (or after this much), so that it reads the answer instead of a reset.
constexpr int kLingerMs = 2000;
constexpr size_t kLingerBytes = 64u * 1024 * 1024;
// How long a worker looks for the next request before it sleeps, and how
// many requests it then lets pass before it looks again.
constexpr int kSpinMicros = 50;
constexpr unsigned kSpinPause = 8;

const char* reasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value names the token (any letter case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The types the HTTP library compresses: text, JSON, XML and scripts. The
// API's own answers use types outside this list and compress themselves.
bool compressible(const std::string& type) {
  return (type.rfind("text/", 0) == 0 && type != "text/event-stream") || type == "image/svg+xml" ||
         type == "application/javascript" || type == "application/json" || type == "application/xml" ||
         type == "application/xhtml+xml";
}

bool validMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

void describe(const sockaddr_storage& ss, std::string& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  addr = buf;
}

}  // namespace

void parseQueryParams(const std::string& query, httplib::Params& params) {
  httplib::detail::parse_query_text(query, params);
}

using Clock = std::chrono::steady_clock;

// One accepted connection and its buffers.
struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string remoteAddr, localAddr;
  int remotePort = -1, localPort = -1;
  // Bytes read and not yet used are [begin, end) of buf.
  std::unique_ptr<char[]> buf;
  size_t cap = 0, begin = 0, end = 0;
  std::string out;
  // Requests to wait for before the next spin (see awaitRequest).
  unsigned spinPause = 0;
  // When the request being read (or the handshake) must be complete; max
  // while none is being read. timedOut: a read gave up at the deadline.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  int writeTimeoutMs = 5000;  // for each wait until the peer takes more of an answer

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  size_t buffered() const { return end - begin; }
  const char* data() const { return buf.get() + begin; }
  void consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Room for at least n more bytes after end.
  void reserve(size_t n) {
    if (cap - end >= n) return;
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (cap - end >= n) return;
    }
    size_t grown = std::max<size_t>(cap * 2, kReadChunk);
    while (grown - end < n) grown *= 2;
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
    buf = std::move(bigger);
    cap = grown;
  }
};

namespace {

using Connection = HttpServer::Connection;

// Milliseconds a wait may take: at most limitMs, and no later than the
// connection's deadline. 0 once the deadline has passed (marked timedOut).
int budget(Connection& c, int limitMs) {
  if (c.deadline == Clock::time_point::max()) return limitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - Clock::now()).count();
  if (left <= 0) {
    c.timedOut = true;
    return 0;
  }
  return static_cast<int>(std::min<long long>(left, limitMs));
}

// Waits until the socket is ready for events. False on timeout, error or stop.
bool waitFor(Connection& c, int stopFd, short events, int timeoutMs) {
  if (timeoutMs <= 0) return false;
  pollfd fds[2] = {{c.fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int r = poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Waits until the connection has bytes to read.
bool waitReadable(Connection& c, int stopFd, int timeoutMs) {
  if (c.ssl && SSL_has_pending(c.ssl)) return true;
  return waitFor(c, stopFd, POLLIN, timeoutMs);
}

// Which way a TLS call that did not finish must wait, or 0 when it failed.
short tlsWait(Connection& c, int r) {
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return 0;
  }
}

// Reads at most n bytes into dst, waiting up to timeoutMs (and the deadline)
// each time nothing is there. <= 0: closed, timed out or failed. The socket
// does not block: the read is tried first, so a request already there costs
// no wait.
ssize_t readSome(Connection& c, int stopFd, char* dst, size_t n, int timeoutMs) {
  for (;;) {
    short want = POLLIN;
    if (c.ssl) {
      const int r = SSL_read(c.ssl, dst, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      if (r > 0) return r;
      want = tlsWait(c, r);
      if (want == 0) return -1;
    } else {
      const ssize_t r = ::recv(c.fd, dst, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (!waitFor(c, stopFd, want, budget(c, timeoutMs))) {
      if (Clock::now() >= c.deadline) c.timedOut = true;
      return -1;
    }
  }
}

// The TLS handshake, within the connection's deadline.
bool handshake(Connection& c, int stopFd, int timeoutMs) {
  for (;;) {
    const int r = SSL_accept(c.ssl);
    if (r == 1) return true;
    const short want = tlsWait(c, r);
    if (want == 0 || !waitFor(c, stopFd, want, budget(c, timeoutMs))) return false;
  }
}

// Waits for the next request on a kept connection. A client that sends its
// next request as soon as it has the answer (a delivery thread draining its
// queue, a load test) gets it read at once: the worker looks for it for a
// few microseconds before it sleeps, which saves the wake-up a sleeping
// thread needs. A client that keeps the worker waiting longer is not
// looked for again until some requests later, so a slow client costs little
// spinning.
bool awaitRequest(Connection& c, int stopFd, int idleMs) {
  if (c.ssl && SSL_has_pending(c.ssl)) return true;
  if (c.spinPause == 0) {
    pollfd p{c.fd, POLLIN, 0};
    const auto until = Clock::now() + std::chrono::microseconds(kSpinMicros);
    do {
      if (poll(&p, 1, 0) > 0) return true;
    } while (Clock::now() < until);
    c.spinPause = kSpinPause;
  } else {
    --c.spinPause;
  }
  return waitReadable(c, stopFd, idleMs);
}

// Reads more into the connection's buffer.
bool fill(Connection& c, int stopFd, int timeoutMs) {
  c.reserve(kReadChunk);
  const ssize_t n = readSome(c, stopFd, c.buf.get() + c.end, c.cap - c.end, timeoutMs);
  if (n <= 0) return false;
  c.end += static_cast<size_t>(n);
  return true;
}

// Writes all of p, waiting up to the connection's write timeout whenever the
// peer does not take more.
bool writeAll(Connection& c, const char* p, size_t n) {
  while (n > 0) {
    short want = POLLOUT;
    if (c.ssl) {
      // A write that must be retried is retried with the same arguments.
      const int r = SSL_write(c.ssl, p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      want = tlsWait(c, r);
      if (want == 0) return false;
    } else {
      const ssize_t r = ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    pollfd fd{c.fd, want, 0};
    int r;
    do {
      r = poll(&fd, 1, c.writeTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (fd.revents & (want | POLLHUP | POLLERR)) == 0) return false;
  }
  return true;
}

bool writeAll(Connection& c, std::string_view s) { return writeAll(c, s.data(), s.size()); }

enum class LineResult { Ok, TooLong, Closed };

// The next CRLF-ended line (without the CRLF), consumed from the buffer.
LineResult readLine(Connection& c, int stopFd, int timeoutMs, size_t maxLength, std::string& line) {
  size_t scanned = 0;
  for (;;) {
    const char* start = c.data();
    const void* crlf = c.buffered() >= 2 ? memmem(start + scanned, c.buffered() - scanned, "\r\n", 2) : nullptr;
    if (crlf) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(crlf) - start);
      if (length > maxLength) return LineResult::TooLong;
      line.assign(start, length);
      c.consume(length + 2);
      return LineResult::Ok;
    }
    if (c.buffered() > maxLength + 2) return LineResult::TooLong;
    scanned = c.buffered() > 0 ? c.buffered() - 1 : 0;
    if (!fill(c, stopFd, timeoutMs)) return LineResult::Closed;
  }
}

// Closes the sending side, then reads and drops what the client still sends
// for a while, so that the answer already written is not lost to a reset.
void lingeringClose(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  char scrap[16384];
  size_t drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  while (drained < kLingerBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(c.fd, scrap, sizeof scrap, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

bool acceptsGzip(const httplib::Request& req) {
  auto it = req.headers.find("Accept-Encoding");
  return it != req.headers.end() && containsNoCase(it->second, "gzip");
}

// Writes the answer. False when the connection cannot carry another request
// (a write failed, or a content provider ended it early).
bool writeResponse(Connection& c, const httplib::Request& req, httplib::Response& res, bool close) {
  const int status = res.status < 0 ? 200 : res.status;
  const bool head = req.method == "HEAD";
  const bool provider = static_cast<bool>(res.content_provider_);
  const bool chunked = provider && res.is_chunked_content_provider_;
  if (!provider && !res.body.empty() && !res.has_header("Content-Encoding") &&
      compressible(res.get_header_value("Content-Type")) && acceptsGzip(req)) {
    res.body = gzipCompress(res.body);
    res.set_header("Content-Encoding", "gzip");
  }
  if (!res.has_header("Content-Type") && (!res.body.empty() || provider)) res.set_header("Content-Type", "text/plain");

  std::string& out = c.out;
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += res.reason.empty() ? reasonOf(status) : res.reason.c_str();
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (req.version == "HTTP/1.0") {
    out += "Connection: Keep-Alive\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: ";
    out += std::to_string(provider ? res.content_length_ : res.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (head) return writeAll(c, out);
  if (!provider) {
    if (res.body.size() <= kInlineBody) {
      out += res.body;
      return writeAll(c, out);
    }
    return writeAll(c, out) && writeAll(c, res.body);
  }
  if (!writeAll(c, out)) return false;

  size_t offset = 0;
  bool ok = true;
  bool done = false;
  httplib::DataSink sink;
  sink.is_writable = [&ok] { return ok; };
  if (chunked) {
    std::string chunk;
    sink.write = [&](const char* d, size_t n) {
      if (!ok) return false;
      if (n == 0) return true;
      char size[24];
      const int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
      chunk.assign(size, static_cast<size_t>(k));
      chunk.append(d, n);
      chunk += "\r\n";
      ok = writeAll(c, chunk);
      offset += n;
      return ok;
    };
    sink.done = [&] {
      if (done) return;
      done = true;
      ok = ok && writeAll(c, "0\r\n\r\n");
    };
    while (!done) {
      if (!res.content_provider_(offset, 0, sink) || !ok) return false;
    }
  } else {
    sink.write = [&](const char* d, size_t n) {
      if (!ok) return false;
      ok = writeAll(c, d, n);
      offset += n;
      return ok;
    };
    sink.done = [] {};
    // A provider that returns false, or gives nothing, ends the connection
    // before the promised length.
    while (offset < res.content_length_) {
      const size_t before = offset;
      if (!res.content_provider_(offset, res.content_length_ - offset, sink) || !ok || offset == before) return false;
    }
  }
  res.content_provider_success_ = true;
  return ok;
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Refusal refusal)
    : options_(std::move(options)), handler_(std::move(handler)), refusal_(std::move(refusal)) {}

HttpServer::~HttpServer() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

bool HttpServer::bind(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const bool loaded = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                        SSL_CTX_use_certificate_chain_file(ctx, options_.tlsCert.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(ctx, options_.tlsKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    if (!loaded) {
      if (ctx) SSL_CTX_free(ctx);
      return fail("cannot load the TLS certificate or key");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    tls_ = ctx;
  }

  const std::string where = options_.host + ":" + std::to_string(options_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found) != 0) {
    return fail("cannot listen on " + where);
  }
  for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // Answers are small writes; without this, delayed ACKs add ~40 ms to
    // each exchange on a kept-alive connection (accepted sockets inherit it).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A burst of connections waits in the kernel instead of being refused.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, options_.backlog) != 0) {
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) return fail("cannot listen on " + where);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &len);
  std::string addr;
  describe(local, addr, port_);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return fail("cannot listen on " + where);
  return true;
}

void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes workers blocked in a read or write of a connection.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  queued_.notify_all();
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
}

void HttpServer::run() {
  if (listenFd_ < 0 || stopping_) return;
  std::vector<std::thread> workers;
  const int threads = std::max(1, options_.threads);
  workers.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });

  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (!stopping_) {
    const int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Non-blocking, so that every wait of a request is bounded by a poll.
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: let the workers close some.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->writeTimeoutMs = options_.ioTimeoutMs;
    describe(peer, c->remoteAddr, c->remotePort);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) describe(local, c->localAddr, c->localPort);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(std::move(c));
    }
    queued_.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : workers) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.clear();  // connections never served are closed unanswered
}

void HttpServer::work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      c = std::move(waiting_.front());
      waiting_.pop_front();
      open_.insert(c->fd);
    }
    if (tls_) {
      c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      if (c->ssl) SSL_set_fd(c->ssl, c->fd);
    }
    try {
      if (!tls_ || c->ssl) serve(*c);
    } catch (...) {
      // Out of memory for one request: that connection ends, the service goes on.
    }
    closeConnection(std::move(c));
  }
}

void HttpServer::closeConnection(std::unique_ptr<Connection> c) {
  if (c->ssl) SSL_shutdown(c->ssl);
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(c->fd);
  // The descriptor is closed under the lock, so that stop() never shuts
  // down a number already reused by another connection.
  c.reset();
}

void HttpServer::serve(Connection& c) {
  const auto requestTime = std::chrono::milliseconds(std::max(1, options_.requestTimeoutMs));
  if (c.ssl) {
    c.deadline = Clock::now() + requestTime;
    if (!handshake(c, stopFd_, options_.ioTimeoutMs)) return;
  }
  const size_t headLimit = options_.maxRequestTarget + 64 + 64 * 1024;
  std::string line;
  for (;;) {
    if (stopping_) return;
    c.deadline = Clock::time_point::max();
    if (c.buffered() == 0 && !awaitRequest(c, stopFd_, options_.keepAliveMs)) return;
    // A request has begun: all of it must arrive in time.
    c.deadline = Clock::now() + requestTime;
    c.timedOut = false;
    if (c.buffered() == 0 && !fill(c, stopFd_, options_.ioTimeoutMs)) return;

    httplib::Request req;
    req.remote_addr = c.remoteAddr;
    req.remote_port = c.remotePort;
    req.local_addr = c.localAddr;
    req.local_port = c.localPort;
    httplib::Response res;
    auto refuse = [&](int status) {
      c.deadline = Clock::time_point::max();
      res.status = status;
      refusal_(req, res);
      if (res.status < 0) res.status = status;
      if (writeResponse(c, req, res, true)) lingeringClose(c);
    };
    // A read that failed: a client too slow for the deadline is told so; one
    // that went away is not answered.
    auto cut = [&] {
      if (c.timedOut) refuse(408);
    };

    // The head: request line and header lines up to an empty line. Each
    // byte is looked at once, however the head arrives.
    size_t headLength = 0;
    int refusal = 0;
    size_t scanned = 0;       // bytes of the head searched for line ends
    bool lineEnded = false;   // the request line's end was seen
    while (headLength == 0 && refusal == 0) {
      // Empty lines before a request line are skipped.
      while (scanned == 0 && c.buffered() >= 2 && c.data()[0] == '\r' && c.data()[1] == '\n') c.consume(2);
      const char* d = c.data();
      while (scanned < c.buffered()) {
        const void* lf = memchr(d + scanned, '\n', c.buffered() - scanned);
        if (!lf) {
          scanned = c.buffered();
          break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - d);
        // Lines end in CRLF; a bare LF is refused.
        if (at == 0 || d[at - 1] != '\r') {
          refusal = 400;
          break;
        }
        lineEnded = true;
        scanned = at + 1;
        if (at >= 3 && d[at - 2] == '\n' && d[at - 3] == '\r') {
          headLength = at + 1;
          break;
        }
      }
      if (headLength != 0 || refusal != 0) break;
      if (!lineEnded && c.buffered() > options_.maxRequestTarget + 64) {
        refusal = 414;
      } else if (c.buffered() > headLimit) {
        refusal = 400;
      } else if (!fill(c, stopFd_, options_.ioTimeoutMs)) {
        if (!c.timedOut) return;
        refusal = 408;
      }
    }

    if (refusal != 0) {
      std::string_view start(c.data(), std::min<size_t>(c.buffered(), 16));
      if (const size_t sp = start.find(' '); sp != std::string_view::npos) req.method = std::string(start.substr(0, sp));
      return refuse(refusal);
    }

    // Request line: METHOD SP TARGET SP VERSION.
    const std::string_view head(c.data(), headLength - 4);
    const size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos || sp2 == sp1 + 1) {
      return refuse(400);
    }
    req.method = std::string(requestLine.substr(0, sp1));
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = std::string(requestLine.substr(sp2 + 1));
    if (target.size() > options_.maxRequestTarget) return refuse(414);
    req.target = std::string(target);
    const std::string_view rawPath = target.substr(0, target.find('?'));
    req.path = rawPath.find('%') == std::string_view::npos ? std::string(rawPath)
                                                           : httplib::detail::decode_url(std::string(rawPath), false);
    if (!validMethod(req.method) || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) return refuse(400);

    // Header lines.
    std::string_view contentLength, transferEncoding, connection, expect;
    bool conflictingLength = false;
    size_t headers = 0;
    for (size_t pos = lineEnd + 2; pos < head.size() + 2;) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view h = head.substr(pos, next - pos);
      pos = next + 2;
      if (h.size() > options_.maxHeaderLine || ++headers > options_.maxHeaders) return refuse(400);
      // Folded lines and stray CR or LF are not taken.
      if (!h.empty() && (h[0] == ' ' || h[0] == '\t')) return refuse(400);
      if (h.find_first_of("\r\n") != std::string_view::npos) return refuse(400);
      const size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim(h.substr(0, colon));
      const std::string_view value = trim(h.substr(colon + 1));
      if (name.empty()) continue;
      if (iequals(name, "Content-Length")) {
        if (!contentLength.empty() && contentLength != value) conflictingLength = true;
        contentLength = value;
      } else if (iequals(name, "Transfer-Encoding")) {
        transferEncoding = value;
      } else if (iequals(name, "Connection")) {
        connection = value;
      } else if (iequals(name, "Expect")) {
        expect = value;
      }
      req.headers.emplace(std::string(name), std::string(value));
    }

    // The body's length.
    const bool chunked = !transferEncoding.empty();
    uint64_t length = 0;
    bool tooLarge = false;
    if (chunked) {
      // Only the chunked coding is taken; anything else cannot be framed.
      if (!iequals(transferEncoding, "chunked")) return refuse(400);
    } else if (!contentLength.empty()) {
      if (conflictingLength) return refuse(400);
      if (!std::all_of(contentLength.begin(), contentLength.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return refuse(400);
      }
      if (contentLength.size() > 18) {
        tooLarge = true;
      } else {
        for (char ch : contentLength) length = length * 10 + static_cast<uint64_t>(ch - '0');
        tooLarge = length > options_.maxBodyBytes;
      }
    }
    if (tooLarge) return refuse(413);
    c.consume(headLength);
    if ((chunked || length > 0) && req.version == "HTTP/1.1" && iequals(expect, "100-continue")) {
      if (!writeAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }

    // The body.
    if (chunked) {
      for (;;) {
        const LineResult got = readLine(c, stopFd_, options_.ioTimeoutMs, 1024, line);
        if (got == LineResult::Closed) return cut();
        const std::string_view sizeText = trim(std::string_view(line).substr(0, line.find(';')));
        uint64_t size = 0;
        const bool hex = got == LineResult::Ok && !sizeText.empty() && sizeText.size() <= 15 &&
                         std::all_of(sizeText.begin(), sizeText.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
        if (!hex) return refuse(400);
        for (char ch : sizeText) size = size * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : lower(ch) - 'a' + 10);
        if (size == 0) break;
        if (req.body.size() + size > options_.maxBodyBytes) return refuse(413);
        while (size > 0) {
          if (c.buffered() == 0 && !fill(c, stopFd_, options_.ioTimeoutMs)) return cut();
          const size_t take = static_cast<size_t>(std::min<uint64_t>(size, c.buffered()));
          req.body.append(c.data(), take);
          c.consume(take);
          size -= take;
        }
        while (c.buffered() < 2) {
          if (!fill(c, stopFd_, options_.ioTimeoutMs)) return cut();
        }
        if (c.data()[0] != '\r' || c.data()[1] != '\n') return refuse(400);
        c.consume(2);
      }
      // Trailer lines, up to an empty one.
      for (size_t n = 0;; ++n) {
        const LineResult got = readLine(c, stopFd_, options_.ioTimeoutMs, options_.maxHeaderLine, line);
        if (got == LineResult::Closed) return cut();
        if (got == LineResult::TooLong || n > options_.maxHeaders) return refuse(400);
        if (line.empty()) break;
      }
    } else if (length > 0) {
      req.body.resize(static_cast<size_t>(length));
      size_t got = std::min<size_t>(c.buffered(), static_cast<size_t>(length));
      std::memcpy(req.body.data(), c.data(), got);
      c.consume(got);
      while (got < length) {
        const ssize_t n = readSome(c, stopFd_, req.body.data() + got, static_cast<size_t>(length) - got, options_.ioTimeoutMs);
        if (n <= 0) return cut();
        got += static_cast<size_t>(n);
      }
    }

    const bool close = hasToken(connection, "close") || (req.version == "HTTP/1.0" && !hasToken(connection, "keep-alive"));
    c.deadline = Clock::time_point::max();
    HttpExchange exchange;
    try {
      handler_(req, res, exchange);
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
      res.set_content("internal error", "text/plain");
    }
    if (exchange.dropped()) return;
    if (!writeResponse(c, req, res, close || stopping_) || close || stopping_) return;
  }
}

}  // namespace nuvari::service
