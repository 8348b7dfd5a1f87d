// Background tasks: work begun while the app runs that may go on for a while
// after the app moved to the background (a phone would otherwise suspend
// the process). Any thread may begin and end tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace nuvari::platform {

class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;
  // Begins a task; `expired` would run if the system ran out of time for it
  // before endTask. Returns the task's id (never 0).
  virtual uint64_t beginTask(const std::string& name, std::function<void()> expired) = 0;
  // Ends the task; an unknown id or 0 does nothing.
  virtual void endTask(uint64_t id) = 0;
};

// A process that is not suspended in the background (Linux, the simulated
// device): tasks never expire; they are only counted.
class CountingBackgroundTasks final : public BackgroundTasks {
 public:
  uint64_t beginTask(const std::string& name, std::function<void()> expired) override;
  void endTask(uint64_t id) override;
  // Tasks begun and not yet ended; tasks begun in all.
  int64_t open() const { return open_.load(); }
  int64_t begun() const { return begun_.load(); }

 private:
  std::atomic<uint64_t> nextId_{1};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> begun_{0};
};

}  // namespace nuvari::platform
