/*
 * Derives platform time from a steady clock, multiplied by the scale and shifted by what advance()
 * has added, so later changes to the wall clock have no effect.
 */
#include "platform/clock.h"

#include <algorithm>

namespace nuvari::platform {

Clock::Clock(double scale, double startUnix)
    : scale_(scale < 0 ? 0 : scale), steadyOrigin_(std::chrono::steady_clock::now()) {
  if (startUnix < 0) {
    origin_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  } else {
    origin_ = startUnix;
  }
}

double Clock::now() const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - steadyOrigin_).count();
  return origin_ + offset_.load(std::memory_order_relaxed) + elapsed * scale_;
}

void Clock::advance(double seconds) {
  if (seconds <= 0) return;
  double cur = offset_.load();
  // A failed exchange reloads cur, so concurrent advances add up.
  while (!offset_.compare_exchange_weak(cur, cur + seconds)) {
  }
  std::lock_guard<std::mutex> lock(sleepMutex_);
  sleepCv_.notify_all();
}

std::chrono::nanoseconds Clock::realSlice(double seconds) const {
  using namespace std::chrono;
  // A frozen clock cannot be divided by, so it polls. At scale 60, 6 platform seconds are 0.1 real
  // seconds, capped to 0.05, and waitFor() loops until its deadline.
  if (scale_ <= 0) return milliseconds(1);
  const double real = std::max(0.0, seconds / scale_);
  // Long waits are cut into slices so that advance() is noticed soon.
  const double capped = std::min(real, 0.05);
  return duration_cast<nanoseconds>(duration<double>(capped)) + nanoseconds(1);
}

void Clock::sleepFor(double seconds) const {
  if (seconds <= 0) return;
  std::unique_lock<std::mutex> lock(sleepMutex_);
  waitFor(sleepCv_, lock, seconds, [] { return false; });
}

}  // namespace nuvari::platform
