#include "util/log.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace nuvari::log {

namespace detail {
std::atomic<int> gLevel{0};
}  // namespace detail

namespace {

// A handler that falls this far behind loses the newest lines; the next line
// it gets says how many.
constexpr size_t kMaxPending = 10000;

void writeToStderr(NuvariLogLevel level, const std::string& message) {
  std::fprintf(stderr, "nuvari: [%s] %s\n", nuvariLogLevelName(level), message.c_str());
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Masks the secret and, as a second guard behind the call sites, anything
// shaped like a request signature: 40 hex digits after "h=" or "signature".
void mask(std::string& line, const std::string& secret) {
  if (!secret.empty()) {
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 8)) {
      line.replace(at, secret.size(), "[secret]");
    }
  }
  for (size_t i = 0; i + 40 <= line.size(); ++i) {
    if (!isLowerHex(line[i]) || (i > 0 && isLowerHex(line[i - 1]))) continue;
    size_t n = 0;
    while (i + n < line.size() && isLowerHex(line[i + n])) ++n;
    if (n != 40) {
      i += n;
      continue;
    }
    const std::string_view before = std::string_view(line).substr(0, i);
    const size_t near = before.size() > 14 ? before.size() - 14 : 0;
    if (before.ends_with("h=") || before.find("signature", near) != std::string_view::npos) {
      static constexpr std::string_view kMark = "[signature]";
      line.replace(i, 40, kMark);
      n = kMark.size();
    }
    i += n;
  }
}

// The followed configuration and the log thread that hands lines to its
// handler. Made once and never destroyed, so that a library thread still
// logging while the process exits finds it intact; at exit the thread is
// stopped and joined, and later lines are dropped.
class LogSink {
 public:
  static LogSink& instance() {
    static LogSink* sink = [] {
      auto* s = new LogSink();
      std::atexit([] { instance().stopAtExit(); });
      return s;
    }();
    return *sink;
  }

  // What is let go of (a configuration, the app's handler) is released
  // outside the lock: its captures may run code that logs.
  void follow(std::shared_ptr<const NuvariConfig> config) {
    std::shared_ptr<const NuvariConfig> oldConfig;
    std::shared_ptr<const NuvariLogHandler> oldHandler;
    std::lock_guard<std::mutex> lock(mutex_);
    oldConfig = std::exchange(config_, std::move(config));
    oldHandler = takeSettingsLocked();
  }

  void refresh(const NuvariConfig* config) {
    std::shared_ptr<const NuvariLogHandler> oldHandler;
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_ && config_.get() == config) oldHandler = takeSettingsLocked();
  }

  // The line goes to the handler, masked with the secret, that the followed
  // configuration has when it is written.
  void submit(NuvariLogLevel level, std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !handler_) return;
    if (pending_.size() >= kMaxPending) {
      ++lost_;
      return;
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
    mask(line, secret_);
    pending_.push_back(Line{level, std::move(line), handler_});
    ++submitted_;
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    const uint64_t target = submitted_;
    delivered_cv_.wait(lock, [&] { return stopped_ || delivered_ >= target; });
  }

 private:
  LogSink() = default;

  // Reads the followed configuration's level and handler. The level is
  // published last, so a caller that sees it enabled finds a handler.
  // Gives back the handler it replaced.
  std::shared_ptr<const NuvariLogHandler> takeSettingsLocked() {
    std::shared_ptr<const NuvariLogHandler> old = std::move(handler_);
    if (!config_) {
      secret_.clear();
      detail::gLevel.store(0, std::memory_order_relaxed);
      return old;
    }
    NuvariLogHandler handler = config_->logHandler();
    handler_ = std::make_shared<const NuvariLogHandler>(handler ? std::move(handler) : writeToStderr);
    secret_ = config_->secret();
    detail::gLevel.store(static_cast<int>(config_->logLevel()), std::memory_order_relaxed);
    return old;
  }

  void run() {
    pthread_setname_np(pthread_self(), "nuvari.log");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
      if (stopped_) return;
      Line line = std::move(pending_.front());
      pending_.pop_front();
      const uint64_t lost = std::exchange(lost_, 0);
      lock.unlock();
      try {
        if (lost > 0) {
          (*line.handler)(NuvariLogLevel::Warn, std::to_string(lost) + " log lines lost: the log handler fell behind");
        }
        (*line.handler)(line.level, line.text);
      } catch (...) {
      }
      line.handler.reset();  // the app's handler may be released here, outside the lock
      lock.lock();
      ++delivered_;
      delivered_cv_.notify_all();
    }
  }

  void stopAtExit() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      detail::gLevel.store(0, std::memory_order_relaxed);
      thread = std::move(thread_);
    }
    wake_.notify_all();
    delivered_cv_.notify_all();
    if (!thread.joinable()) return;
    // A handler that ends the process from the log thread cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }

  struct Line {
    NuvariLogLevel level;
    std::string text;
    std::shared_ptr<const NuvariLogHandler> handler;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable delivered_cv_;
  std::shared_ptr<const NuvariConfig> config_;               // guarded by mutex_
  std::shared_ptr<const NuvariLogHandler> handler_;          // guarded by mutex_
  std::string secret_;                                       // guarded by mutex_
  std::deque<Line> pending_;                                 // guarded by mutex_
  uint64_t submitted_ = 0;                                   // guarded by mutex_
  uint64_t delivered_ = 0;                                   // guarded by mutex_
  uint64_t lost_ = 0;                                        // guarded by mutex_
  bool stopped_ = false;                                     // guarded by mutex_
  std::thread thread_;                                       // guarded by mutex_
};

}  // namespace

namespace detail {
void submit(NuvariLogLevel level, std::string line) { LogSink::instance().submit(level, std::move(line)); }
}  // namespace detail

void follow(std::shared_ptr<const NuvariConfig> config) { LogSink::instance().follow(std::move(config)); }
void refresh(const NuvariConfig* config) { LogSink::instance().refresh(config); }
void flush() { LogSink::instance().flush(); }

}  // namespace nuvari::log
