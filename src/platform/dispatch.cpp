/*
 * Runs posted closures on worker threads that share one mutex, a ready list and a map of delayed
 * tasks keyed by due time. Workers move due tasks to the ready list, take from its front and run
 * each with the mutex released. Dispatch owns three such queues, and the clock must outlive them.
 */
#include "platform/dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace nuvari::platform {

void setCurrentThreadName(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {

// A pool of `threads` workers over one task list, with delayed tasks kept
// in order of their due time. One worker makes a serial queue.
class PooledQueue final : public TaskQueue {
 public:
  PooledQueue(std::string name, int threads, const Clock& clock) : clock_(clock) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, name] {
        setCurrentThreadName(name);
        run();
      });
    }
  }

  ~PooledQueue() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Notifies under the lock: a thread of another service (a transport's
  // completion) may post the last task just before the queue is destroyed,
  // and the destructor's lock then orders the two.
  void async(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(task));
    cv_.notify_one();
  }

  void asyncAfter(double seconds, std::function<void()> task) override {
    if (seconds <= 0) return async(std::move(task));
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.emplace(clock_.now() + seconds, std::move(task));
    // An idle worker may be waiting without a timeout or for a later due time, so it has to wake
    // and work out its wait again.
    cv_.notify_all();
  }

  void drain() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tasks taken so far plus tasks still ready: 3 taken and 2 ready give 5. Delayed tasks not yet
    // promoted are not counted. A serial queue's own task must not call this, since it would wait
    // for itself to complete.
    const uint64_t target = submitted_ + ready_.size();
    drained_.wait(lock, [&] { return completed_ >= target || stopping_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      promoteDueTasks();
      if (!ready_.empty()) {
        auto task = std::move(ready_.front());
        ready_.pop_front();
        ++submitted_;
        lock.unlock();
        task();
        // Destroys the captures while unlocked, so their destructors may post to this queue, and
        // before the task counts as completed.
        task = nullptr;
        lock.lock();
        ++completed_;
        drained_.notify_all();
        continue;
      }
      // Reached only with the ready list empty, so destruction still runs the ready tasks but
      // drops delayed ones that are not due.
      if (stopping_) return;
      if (delayed_.empty()) {
        cv_.wait(lock);
      } else {
        const double left = delayed_.begin()->first - clock_.now();
        cv_.wait_for(lock, clock_.realSlice(left));
      }
    }
  }

  void promoteDueTasks() {
    const double now = clock_.now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
  }

  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> ready_;
  // Equal due times keep their insertion order.
  std::multimap<double, std::function<void()>> delayed_;
  uint64_t submitted_ = 0;
  uint64_t completed_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<TaskQueue> makeSerialQueue(std::string name, const Clock& clock) {
  return std::make_unique<PooledQueue>(std::move(name), 1, clock);
}

std::unique_ptr<TaskQueue> makeConcurrentQueue(std::string name, int threads, const Clock& clock) {
  return std::make_unique<PooledQueue>(std::move(name), threads < 1 ? 1 : threads, clock);
}

Dispatch::Dispatch(const Clock& clock)
    : main_(makeSerialQueue("main", clock)),
      background_(makeConcurrentQueue("background", 4, clock)),
      concurrent_(makeConcurrentQueue("nuvari.admon", 4, clock)) {}

// Members are destroyed in reverse order, each joining its workers, so a last concurrent task can
// still post to the background or main queue.
Dispatch::~Dispatch() = default;

}  // namespace nuvari::platform
