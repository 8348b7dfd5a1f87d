// The platform clock: wall time, the platform's absolute clock, sleeping and
// timed waits. Every wait in the library goes through a Clock, so a clock
// that runs N times faster than real time (or one that moves only when told)
// makes minutes of retry pauses and heartbeats pass in milliseconds without
// changing any constant. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nuvari::platform {

// Seconds between 1970-01-01 and the platform's reference date 2001-01-01.
inline constexpr double kAbsoluteEpochOffset = 978307200.0;

class Clock {
 public:
  // `scale` is how many platform seconds pass per real second; 0 freezes the
  // clock, so that it moves only through advance(). `startUnix` is the
  // platform time at construction; a negative value means "the wall clock".
  explicit Clock(double scale = 1.0, double startUnix = -1.0);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Seconds since 1970-01-01 UTC.
  double now() const;
  // Seconds since 2001-01-01 UTC (the platform's absolute clock).
  double absoluteNow() const { return now() - kAbsoluteEpochOffset; }
  double scale() const { return scale_; }

  // Moves the clock forward by `seconds` at once and wakes every sleeper.
  void advance(double seconds);

  // Blocks the calling thread for `seconds` of platform time.
  void sleepFor(double seconds) const;

  // Waits on `cv` until `pred()` holds or `seconds` of platform time have
  // passed. Returns pred(). The lock must be held on entry, as with
  // std::condition_variable.
  template <class Pred>
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
               Pred pred) const {
    const double deadline = now() + seconds;
    while (!pred()) {
      const double left = deadline - now();
      if (left <= 0) return pred();
      cv.wait_for(lock, realSlice(left));
    }
    return true;
  }

  // The real duration to wait for `seconds` of platform time; a frozen clock
  // gives a short polling slice so that advance() is noticed.
  std::chrono::nanoseconds realSlice(double seconds) const;

 private:
  const double scale_;
  double origin_;  // platform time at `steadyOrigin_`
  std::chrono::steady_clock::time_point steadyOrigin_;
  std::atomic<double> offset_{0.0};
  mutable std::mutex sleepMutex_;
  mutable std::condition_variable sleepCv_;
};

}  // namespace nuvari::platform
