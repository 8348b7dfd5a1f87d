// Collects the web user agent once per operating-system build: through a
// web view looked up by name ("WKWebView"), driven on the main queue, with
// up to four attempts 3, 6 and 9 seconds (platform time) apart, waited out
// on the background queue. The result is kept in the preferences
// "user_agent" and "os_build_version". The shared instance lives for the
// process; every accessor is safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/object_runtime.h"
#include "util/mutex.h"

namespace nuvari {

class NuvariUserAgentCollector : public std::enable_shared_from_this<NuvariUserAgentCollector> {
 public:
  // The shared instance, made (and, when needed, collecting) on first use.
  static NuvariUserAgentCollector& instance();
  // The shared instance's user agent; nullopt until one was collected or
  // taken from the preferences. Does not block.
  static std::optional<std::string> getUserAgent();
  // Stops and forgets the shared instance; the next use makes a new one.
  static void resetForTesting();

  // Makes a collector: when the stored "os_build_version" is the current
  // build it takes the stored "user_agent" and collects nothing; otherwise
  // it starts a collection. Does not block.
  static std::shared_ptr<NuvariUserAgentCollector> create();

  // Counts one attempt and continues on the main queue (see the header
  // comment). Does not block.
  void collectUserAgent();

  std::optional<std::string> userAgent() const;
  std::shared_ptr<platform::RuntimeObject> webview() const;
  int collectionAttempts() const;
  // Makes queued work of this collector do nothing from now on.
  void stop();

  // Use create(); public only for std::make_shared.
  NuvariUserAgentCollector() = default;

 private:
  void init();
  void collectOnMain();
  void completed(std::optional<std::string> result, std::optional<std::string> error);

  std::atomic<bool> stopped_{false};
  mutable Mutex mutex_;
  std::optional<std::string> userAgent_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::RuntimeObject> webview_ GUARDED_BY(mutex_);
  int collectionAttempts_ GUARDED_BY(mutex_) = 0;
};

}  // namespace nuvari
