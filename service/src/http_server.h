// The service's own HTTP/1.1 server: one listener (plain, or TLS when a
// certificate and key are given), a pool of worker threads that each serve
// one connection at a time, kept alive between requests. A request is read
// whole (Content-Length or chunked body, "Expect: 100-continue" answered)
// into the HTTP library's Request type, handed to one handler, and its
// Response written back: a body (gzip-compressed when the client accepts it
// and the type is text or JSON), a content provider of known length, or a
// chunked one.
//
// The query is not parsed into Request::params (the API path reads the raw
// query itself); handlers that want them call parseQueryParams. Requests the
// server refuses before any handler (malformed, body or request line too
// large, not complete within the request time) go to the refusal callback
// with the status set.
//
// bind() and run() are called by one thread; stop() by any thread, before,
// during or after run(). Handlers run on the worker threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvari::service {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                        // 0 picks a free port
  std::string tlsCert, tlsKey;         // both set: TLS
  int threads = 32;                    // connections served at once
  size_t maxBodyBytes = 2u * 1024 * 1024;
  size_t maxRequestTarget = 65536;     // longer: 414
  size_t maxHeaderLine = 8192;         // longer: 400
  size_t maxHeaders = 256;             // more: 400
  int keepAliveMs = 2000;              // idle time before a kept connection is closed
  int ioTimeoutMs = 5000;              // for each read or write within a request
  // From the first byte of a request to the end of its body (and for the TLS
  // handshake): a client that trickles its request is answered 408 then.
  int requestTimeoutMs = 10000;
  int backlog = 4096;
};

// What a handler can ask of the connection beyond its answer.
class HttpExchange {
 public:
  // Closes the connection without writing any answer once the handler returns.
  void drop() { drop_ = true; }
  bool dropped() const { return drop_; }

 private:
  bool drop_ = false;
};

// Fills params from query text as the HTTP library does ("+" is a space).
void parseQueryParams(const std::string& query, httplib::Params& params);

class HttpServer {
 public:
  using Handler = std::function<void(httplib::Request&, httplib::Response&, HttpExchange&)>;
  // req holds what was read of the refused request; res.status is 400, 408, 413 or 414.
  using Refusal = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpServer(HttpServerOptions options, Handler handler, Refusal refusal);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS files, binds and listens. False with a reason in *error.
  bool bind(std::string* error);
  int port() const { return port_; }
  // Accepts and serves until stop(); returns once every worker has ended.
  void run();
  void stop();

  struct Connection;

 private:
  void work();
  void serve(Connection& c);
  void closeConnection(std::unique_ptr<Connection> c);

  HttpServerOptions options_;
  Handler handler_;
  Refusal refusal_;
  int listenFd_ = -1;
  int port_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once stop() was called
  void* tls_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::unique_ptr<Connection>> waiting_;  // guarded by mutex_
  std::set<int> open_;                               // sockets being served; guarded by mutex_
};

}  // namespace nuvari::service
