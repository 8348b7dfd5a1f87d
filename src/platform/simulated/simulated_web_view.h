// A web view of the simulated phone for pages that report through the
// bridge: it runs no page, it records every script the library asks it to
// run, in order. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nuvari/store.h"
#include "util/mutex.h"

namespace nuvari::platform {

class RecordingWebView final : public NuvariWebView {
 public:
  void evaluateJavaScript(const std::string& script) override {
    MutexLock lock(mutex_);
    scripts_.push_back(script);
  }

  std::vector<std::string> scripts() const {
    MutexLock lock(mutex_);
    return scripts_;
  }

  // The scripts run since the last call, and forgets them.
  std::vector<std::string> takeScripts() {
    MutexLock lock(mutex_);
    return std::exchange(scripts_, {});
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> scripts_ GUARDED_BY(mutex_);
};

}  // namespace nuvari::platform
