// Task queues: the main queue (with delayed tasks), the default background
// queue and concurrent queues. Tasks may be submitted from any thread; a
// serial queue runs its tasks one at a time in submission order on a thread
// it owns, a concurrent queue on a small pool of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nuvari::platform {

class Clock;

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  // Runs `task` on the queue's thread(s) as soon as possible. Never blocks.
  virtual void async(std::function<void()> task) = 0;
  // Runs `task` after `seconds` of platform time. Never blocks.
  virtual void asyncAfter(double seconds, std::function<void()> task) = 0;
  // Blocks until every task submitted before this call has run (tests).
  virtual void drain() = 0;
};

// Makes a serial queue whose thread carries `name`.
std::unique_ptr<TaskQueue> makeSerialQueue(std::string name, const Clock& clock);
// Makes a concurrent queue with `threads` workers named `name`.
std::unique_ptr<TaskQueue> makeConcurrentQueue(std::string name, int threads, const Clock& clock);

// Names the calling thread (shown by debuggers and `top -H`).
void setCurrentThreadName(const std::string& name);

class Dispatch {
 public:
  explicit Dispatch(const Clock& clock);
  ~Dispatch();
  TaskQueue& main() { return *main_; }
  TaskQueue& background() { return *background_; }
  // A concurrent queue of the library's own (ad revenue work), apart from
  // the default background queue; it lives as long as the Dispatch.
  TaskQueue& concurrent() { return *concurrent_; }

 private:
  std::unique_ptr<TaskQueue> main_;
  std::unique_ptr<TaskQueue> background_;
  std::unique_ptr<TaskQueue> concurrent_;
};

}  // namespace nuvari::platform
