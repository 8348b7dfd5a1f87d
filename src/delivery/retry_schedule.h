// The delivery engine's timing rules as pure functions of their inputs:
// heartbeat periods, retry pauses, and how long each delivery thread may wait
// in its next pull. No state, no clock reads; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nuvari::delivery {

inline constexpr double kFirstHeartbeatInterval = 300.0;
inline constexpr double kMaxHeartbeatInterval = 26000.0;
inline constexpr double kMaxPullWait = 86400.0;
inline constexpr double kFirstSendRetryDelay = 15.0;
inline constexpr double kMaxSendRetryDelay = 300.0;
inline constexpr double kFirstSessionRetryInterval = 15.0;
inline constexpr double kMaxSessionRetryInterval = 300.0;
inline constexpr double kFirstFailureDelay = 2.0;
inline constexpr double kNoQueueSleep = 2.0;

// The heartbeat period after one more heartbeat: doubled, at most 26000 s.
inline double nextHeartbeatInterval(double interval) {
  return std::min(2.0 * interval, kMaxHeartbeatInterval);
}

// The API thread's pause after one more failed send of the same record:
// multiplied by `factor` (its failure delay, 2 there), at most 300 s.
inline double nextSendRetryDelay(double delay, double factor = kFirstFailureDelay) {
  return std::min(delay * factor, kMaxSendRetryDelay);
}

// The pause before re-queuing a session record whose device keys are
// missing, after one more such pause: doubled, at most 300 s.
inline double nextSessionRetryInterval(double interval) {
  return std::min(2.0 * interval, kMaxSessionRetryInterval);
}

// What the event thread's next pull may wait.
struct EventTimeoutInputs {
  double now = 0;
  double heartbeatTimestamp = 0;  // when the next heartbeat is due
  double heartbeatInterval = kFirstHeartbeatInterval;
  bool failedLastSend = false;
  bool batchesEvents = false;  // the thread's own copy of the switch
  double batchInterval = 0;    // the thread's own copy, seconds
  double batchTimestamp = 0;   // when the next batch is due
  bool queuedEvents = false;   // anything buffered or ready
};

// Seconds the event thread may wait: until the heartbeat (0 when due, the
// whole period when due but the last send failed), never above the period
// or a day; while batching with records waiting, the time left to the batch
// deadline clamped to [0, batchInterval].
inline double currentTimeout(const EventTimeoutInputs& in) {
  double t;
  if (in.now >= in.heartbeatTimestamp) {
    t = in.failedLastSend ? in.heartbeatInterval : 0.0;
  } else {
    t = std::min({in.heartbeatTimestamp - in.now, in.heartbeatInterval, kMaxPullWait});
  }
  if (in.batchesEvents && in.batchInterval > 0 && in.queuedEvents) {
    const double r = in.batchTimestamp - in.now;
    t = r < 0 ? 0.0 : (r > in.batchInterval ? in.batchInterval : r);
  }
  return t;
}

// What the API thread's next pull may wait, when it holds no record.
struct ApiPullInputs {
  double eventTimeout = 0;  // the event thread's currentTimeout
  bool failedLastPull = false;
  bool failedLastSend = false;
  bool facadeBatchesEvents = false;
  int32_t facadeBatchInterval = 0;
  bool queuedEvents = false;  // the event thread's
  double now = 0;
  double batchTimestamp = 0;  // the event thread's
  double failureDelaySeconds = kFirstFailureDelay;
  double heartbeatInterval = kFirstHeartbeatInterval;  // the event thread's
};

// Seconds the API thread may wait for its next record: the event thread's
// timeout, stretched after an empty pull or a failed send (to the batch
// interval while records wait to be batched, else to the failure delay),
// never above the heartbeat period.
inline double apiPullTimeout(const ApiPullInputs& in) {
  double t = in.eventTimeout;
  if (in.failedLastPull || in.failedLastSend) {
    if (in.facadeBatchesEvents && in.facadeBatchInterval >= 1 && in.queuedEvents) {
      t = (in.now - in.batchTimestamp) - in.facadeBatchInterval;
      if (t < 0) t = in.facadeBatchInterval;
    } else {
      t = std::max(t, in.failureDelaySeconds);
    }
  }
  if (t > in.heartbeatInterval) t = in.heartbeatInterval;
  return t;
}

// How many one-second steps the API thread waits at most for the user to
// answer the tracking prompt: first session + allowed wait - now, or 0.
inline int64_t trackingWaitSteps(int64_t firstSessionUnix, int64_t waitInterval, int64_t nowUnix) {
  const int64_t n = firstSessionUnix + waitInterval - nowUnix;
  return n > 0 ? n : 0;
}

}  // namespace nuvari::delivery
