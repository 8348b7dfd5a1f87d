// The stand-in measurement service: one HTTP(S) listener serving the API
// endpoints under a main and an alternate prefix, the control API, the
// inspector and the e-mail-service redirector.
// bind() and run() are called by one thread; stop() and the URL getters may be
// called from any thread. The service owns its server, accounts, scripts and
// recorder.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inspector.h"
#include "links.h"
#include "state.h"
#include "verify.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nuvari::service {

class HttpExchange;
class HttpServer;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;                     // 0 picks a free port
  std::vector<Account> accounts;
  std::vector<ScriptedAnswer> script;
  std::string tlsCert;              // both set: HTTPS
  std::string tlsKey;
  size_t maxBodyBytes = 2u * 1024 * 1024;
  size_t maxInflatedBytes = 16u * 1024 * 1024;
  int threads = 32;
  int requestTimeoutMs = 10000;     // a request not complete by then is answered 408
  bool verbose = false;             // one line per request on stderr
};

class MeasurementService {
 public:
  explicit MeasurementService(ServiceOptions options);
  ~MeasurementService();
  MeasurementService(const MeasurementService&) = delete;
  MeasurementService& operator=(const MeasurementService&) = delete;

  // Creates the listener and binds it. False with a reason in *error when the
  // TLS files cannot be loaded, plain HTTP is asked for off loopback, or the
  // address cannot be bound. Does not block.
  bool bind(std::string* error);
  // Serves until stop(). Blocks.
  void run();
  // Stops serving and wakes scripted delays; safe before, during or after run().
  void stop();

  int port() const { return port_; }
  std::string mainBase() const;
  std::string alternateBase() const;
  std::string controlBase() const;
  std::string inspectorUrl() const;

  // Sends each request to its handler by method and path: what the server
  // calls for every request it has read (its benchmark calls it directly).
  void route(httplib::Request& req, httplib::Response& res, HttpExchange& exchange);

 private:
  // Takes the request's body into its record.
  void handleApi(const std::string& prefix, const std::string& endpoint, httplib::Request& req,
                 httplib::Response& res, HttpExchange& exchange);
  void handleControl(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void handleInspector(const std::string& path, const httplib::Request& req, httplib::Response& res);
  void handleUnrouted(const httplib::Request& req, httplib::Response& res);
  void handleEspRedirect(const httplib::Request& req, httplib::Response& res);
  // Sleeps up to ms, returning early when the service stops.
  void pause(int ms);
  std::string origin() const;

  ServiceOptions options_;
  std::unique_ptr<HttpServer> server_;
  int port_ = -1;
  AccountTable accounts_;
  ScriptBook scripts_;
  Recorder recorder_;
  Inspector inspector_{recorder_};
  LinkBook linkBook_;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMutex_
};

}  // namespace nuvari::service
