#include "platform/linux/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "util/mutex.h"

namespace nuvari::platform {

namespace {

constexpr int kAsyncThreads = 2;
constexpr size_t kMaxIdleHandles = 8;
constexpr int kMaxRedirects = 10;
// An answer larger than this is cut off while it streams and the exchange
// fails: the service's answers are a few KiB, and an endless one must not
// grow the app.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// curl_global_init is not safe to race with other curl calls; run it once.
bool curlGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return ok;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isLoopbackHost(std::string host) {
  if (equalsNoCase(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// True for an "https://" URL (scheme compared without regard to case).
bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && equalsNoCase(url.substr(0, kScheme.size()), kScheme);
}

// The state of one exchange, seen by curl's callbacks.
struct Exchange {
  const std::atomic<bool>* stopping = nullptr;
  HttpHeaders headers;
  std::string body;
  size_t headerBytes = 0;  // of every header line received, for the cap
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->headerBytes + ex->body.size() + n > kMaxAnswerBytes) {
    ex->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  try {
    ex->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->headerBytes += n;
  if (ex->headerBytes > kMaxAnswerBytes) {
    ex->tooLarge = true;
    return 0;  // an endless header section is cut off like an endless body
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      ex->headers.clear();  // a new answer (after "100 Continue") starts
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->stopping->load(std::memory_order_relaxed) ? 1 : 0;
}

// Locks for the data that the handles of one transport share (DNS cache,
// TLS sessions).
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].unlock();
}

// An easy handle with the multi handle it runs in; the multi handle keeps
// the live connections between the handle's exchanges.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlSettings settings) : settings_(std::move(settings)) {
    if (!curlGlobalInit()) return;
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, shareLock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, shareUnlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, &shareLocks_);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlTransport() override {
    stopping_.store(true);
    {
      std::lock_guard<std::mutex> lock(jobsMutex_);
      stopJobs_ = true;
    }
    jobsCv_.notify_all();
    for (auto& t : workers_) t.join();
    MutexLock lock(poolMutex_);
    for (const Handle& h : idle_) cleanup(h);
    idle_.clear();
    if (share_) curl_share_cleanup(share_);
  }

  HttpResult send(const HttpRequest& request) override { return sendWhileWaiting(request, {}); }

  HttpResult sendWhileWaiting(const HttpRequest& request, const std::function<void()>& work) override {
    bool workDone = false;
    const std::function<void()> once = [&] {
      if (workDone) return;
      workDone = true;
      runWork(work);
    };
    HttpResult result;
    try {
      Handle handle = acquire();
      if (!handle.easy) {
        result = failure("cannot create an HTTP handle");
      } else {
        result = perform(handle, request, &once);
        release(handle);
      }
    } catch (...) {
      result = failure("HTTP exchange failed");
    }
    once();
    return result;
  }

  void sendAsync(HttpRequest request, std::function<void(HttpResult)> handler) override {
    try {
      std::lock_guard<std::mutex> lock(jobsMutex_);
      if (workers_.empty() && !stopJobs_) {
        for (int i = 0; i < kAsyncThreads; ++i) workers_.emplace_back([this] { workerLoop(); });
      }
      jobs_.push_back(Job{std::move(request), std::move(handler)});
    } catch (...) {
      // Could not queue (no memory or no thread): report it at once.
      if (handler) callHandler(handler, failure("cannot start the HTTP exchange"));
      return;
    }
    jobsCv_.notify_one();
  }

 private:
  struct Job {
    HttpRequest request;
    std::function<void(HttpResult)> handler;
  };

  static HttpResult failure(std::string error) {
    HttpResult r;
    r.error = std::move(error);
    return r;
  }

  static void callHandler(const std::function<void(HttpResult)>& handler, HttpResult result) {
    try {
      handler(std::move(result));
    } catch (...) {
      // An exception of the app's handler must not end the transport thread.
    }
  }

  void workerLoop() {
    setCurrentThreadName("nuvari-http");
    for (;;) {
      Job job;
      bool stopped = false;
      {
        std::unique_lock<std::mutex> lock(jobsMutex_);
        jobsCv_.wait(lock, [this] { return stopJobs_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        stopped = stopJobs_;
      }
      // Every queued handler is called once, also when the transport stops.
      HttpResult result = stopped ? failure("HTTP transport stopped") : send(job.request);
      if (job.handler) callHandler(job.handler, std::move(result));
    }
  }

  Handle acquire() {
    {
      MutexLock lock(poolMutex_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    if (!curlGlobalInit()) return {};
    Handle h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      cleanup(h);
      return {};
    }
    return h;
  }

  void release(Handle handle) {
    {
      MutexLock lock(poolMutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    cleanup(handle);
  }

  static void cleanup(Handle handle) {
    if (handle.easy) curl_easy_cleanup(handle.easy);
    if (handle.multi) curl_multi_cleanup(handle.multi);  // closes its kept-alive connections
  }

  // Runs the request, following redirects by hand when asked to, so that
  // every hop passes the same URL checks.
  // `work` (when not null) runs during the first hop.
  HttpResult perform(const Handle& handle, const HttpRequest& request, const std::function<void()>* work) {
    // The request is copied only for a redirect, which changes it.
    std::optional<HttpRequest> redirected;
    for (int redirects = 0;; ++redirects) {
      const HttpRequest& hop = redirected ? *redirected : request;
      if (std::string refusal = curlUrlRefusal(hop.url); !refusal.empty()) return failure(refusal);
      std::string location;
      HttpResult result = exchange(handle, hop, &location, work);
      work = nullptr;
      if (!result.ok() || !request.followRedirects) return result;
      const long status = result.response->status;
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || location.empty()) return result;
      if (redirects >= kMaxRedirects) return failure("too many redirects");
      if (!redirected) redirected = request;
      if (status == 303 || ((status == 301 || status == 302) && redirected->method == "POST")) {
        redirected->method = "GET";
        redirected->body.clear();
      }
      redirected->url = location;
    }
  }

  // One HTTP exchange on `handle`; `location` receives the absolute
  // redirect target, if the answer names one.
  HttpResult exchange(const Handle& handle, const HttpRequest& request, std::string* location,
                      const std::function<void()>* work) {
    CURL* h = handle.easy;
    const bool https = isHttpsUrl(request.url);
    Exchange ex;
    ex.stopping = &stopping_;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    bool listFailed = false;
    auto addHeader = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers, line.c_str());
      if (!next) listFailed = true;
      else headers = next;
    };
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
    addHeader("Expect:");  // no "100-continue" round trip for larger bodies
    if (listFailed) {
      curl_slist_free_all(headers);
      return failure("cannot build the request headers");
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caBundle.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings_.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, settings_.totalTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // decode every encoding curl knows
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Plain http goes only to loopback, and never through a proxy that the
    // environment names (the signed query would travel in the clear to it).
    // HTTPS may use the environment's proxy: curl tunnels it with CONNECT and
    // verifies the service's certificate end to end.
    if (!https) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (!request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    const CURLcode rc = run(handle, work);
    HttpResponse response;
    char* redirect = nullptr;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) *location = redirect;
    }
    // Drop the options (they point at this exchange's buffers) and leave the
    // share; the handle keeps its live connections for the next exchange.
    curl_easy_reset(h);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
      if (ex.tooLarge) return failure("answer larger than the transport accepts");
      std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
      return failure("HTTP error " + std::to_string(static_cast<int>(rc)) + ": " + text);
    }
    response.headers = std::move(ex.headers);
    response.body = std::move(ex.body);
    HttpResult result;
    result.response = std::move(response);
    return result;
  }

  // Runs the exchange set up on `handle` in its multi handle, as
  // curl_easy_perform would, calling `work` (when not null) once the request
  // is on its way.
  static CURLcode run(const Handle& handle, const std::function<void()>* work) {
    if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 0;
    CURLMcode mc = curl_multi_perform(handle.multi, &running);
    if (work) (*work)();
    while (mc == CURLM_OK && running > 0) {
      // Waits for the socket, at most until curl's next own deadline.
      mc = curl_multi_poll(handle.multi, nullptr, 0, 1000, nullptr);
      if (mc == CURLM_OK) mc = curl_multi_perform(handle.multi, &running);
    }
    CURLcode rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle.multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle.easy) rc = message->data.result;
    }
    curl_multi_remove_handle(handle.multi, handle.easy);
    return rc;
  }

  const CurlSettings settings_;
  std::atomic<bool> stopping_{false};
  ShareLocks shareLocks_;
  CURLSH* share_ = nullptr;  // DNS cache and TLS sessions of all handles

  Mutex poolMutex_;
  std::vector<Handle> idle_ GUARDED_BY(poolMutex_);  // handles with their live connections

  // The asynchronous jobs and their threads (std::mutex for the condition
  // variable).
  std::mutex jobsMutex_;
  std::condition_variable jobsCv_;
  std::deque<Job> jobs_;        // guarded by jobsMutex_
  bool stopJobs_ = false;       // guarded by jobsMutex_
  std::vector<std::thread> workers_;  // started with the first job, under jobsMutex_
};

}  // namespace

// Declared with the transport interface; defined here because every build
// of the library compiles this file.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsNoCase(key, name)) return value;
  return std::nullopt;
}

std::string curlUrlRefusal(const std::string& url) {
  if (!curlGlobalInit()) return "HTTP transport unavailable";
  CURLU* u = curl_url();
  if (!u) return "cannot parse the URL";
  std::string refusal;
  char* scheme = nullptr;
  char* host = nullptr;
  // The scheme and the host end before the first "?" or "#": the query (a
  // signed request's longest part) need not be parsed for them.
  const std::string head = url.substr(0, url.find_first_of("?#"));
  if (curl_url_set(u, CURLUPART_URL, head.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    refusal = "malformed URL";
  } else if (equalsNoCase(scheme, "https")) {
    // allowed
  } else if (equalsNoCase(scheme, "http")) {
    if (!isLoopbackHost(host)) refusal = "plain http is allowed only to loopback hosts";
  } else {
    refusal = "unsupported URL scheme";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return refusal;
}

std::unique_ptr<HttpTransport> makeCurlTransport(const CurlSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace nuvari::platform
