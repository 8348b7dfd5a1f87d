// The process-wide session values that the facade writes and the delivery
// threads read: credentials, the running session record, the event queue,
// batch settings, the session start, the sequence counter, the session id.
// Any thread may read; the facade replaces values (under facadeMutex() when
// several must change together). The context owns shared references only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/mutex.h"

namespace nuvari {

class EventIntake;
class Queue;
class ZPSession;

// Key and secret of the running start, always replaced together.
struct ApiCredentials {
  std::string apiKey;
  std::string apiSecret;
};

class SessionContext {
 public:
  // The one context of the process; built on first use, never destroyed.
  static SessionContext& shared();
  // Puts every value back to its initial state (for a test's fresh start).
  static void resetForTesting();

  // The facade's class-wide mutex: held while several of the values below
  // are replaced as one step and for the once-per-process creation. Readers
  // never need it: every getter returns a whole value.
  Mutex& facadeMutex() { return facadeMutex_; }

  // Key and secret as one snapshot (never null; empty strings before a start).
  std::shared_ptr<const ApiCredentials> credentials() const;
  void setCredentials(std::string apiKey, std::string apiSecret);
  std::string apiKey() const { return credentials()->apiKey; }
  std::string apiSecret() const { return credentials()->apiSecret; }

  // The running session record; null when no session runs.
  std::shared_ptr<ZPSession> currentSession() const;
  void setCurrentSession(std::shared_ptr<ZPSession> session);

  // The queue from every producer to the event thread; null until the first
  // session start of the process.
  std::shared_ptr<Queue> eventQueue() const;
  void setEventQueue(std::shared_ptr<Queue> queue);
  // The way in for reports (over the event queue, with the journal); null
  // when none was made (records then go to the event queue directly).
  std::shared_ptr<EventIntake> intake() const;
  void setIntake(std::shared_ptr<EventIntake> intake);

  // What a report needs, read in one step, as copies of values (app threads
  // report at once: the fewer shared objects they touch, the less they
  // wait for each other).
  struct ReportView {
    bool hasSession = false;
    double sessionTimestamp = 0;  // the current session record's timestamp
    std::optional<std::string> sessionUuid;
    std::string apiKey;
    std::string apiSecret;
    std::shared_ptr<EventIntake> intake;
    std::shared_ptr<Queue> eventQueue;  // only when there is no intake
  };
  ReportView reportView() const;

  // Batching switch (false) and interval in seconds (30).
  bool batchesEvents() const { return batchesEvents_.load(); }
  void setBatchesEvents(bool on) { batchesEvents_.store(on); }
  int32_t batchInterval() const { return batchInterval_.load(); }
  void setBatchInterval(int32_t seconds) { batchInterval_.store(seconds); }

  // When the current session started (seconds since 1970); absent before the
  // first session start of the process.
  std::optional<double> sessionStart() const;
  void setSessionStart(std::optional<double> unixSeconds);

  // Per-session sequence counter. nextSequenceNumber() adds one atomically
  // and returns the new value (the first event of a session carries 1).
  uint64_t sequenceNumber() const { return sequenceNumber_.load(); }
  void setSequenceNumber(uint64_t value) { sequenceNumber_.store(value); }
  uint64_t nextSequenceNumber() { return sequenceNumber_.fetch_add(1) + 1; }

  bool allowAutoIAPComplete() const { return allowAutoIAPComplete_.load(); }
  void setAllowAutoIAPComplete(bool on) { allowAutoIAPComplete_.store(on); }

  // The stored whole-second Unix time of the first session ever
  // ("first_session_time"); 0 when none is stored. Reads the preference store.
  static int64_t getFirstSessionUnixTime();

  // The current session identifier; absent before the first new session.
  std::optional<std::string> sessionUuid() const;
  void setSessionUuid(std::optional<std::string> uuid);

 private:
  SessionContext();
  void reset();

  Mutex facadeMutex_;

  mutable SharedMutex valuesMutex_;  // guards the whole-value fields below
  std::shared_ptr<const ApiCredentials> credentials_ GUARDED_BY(valuesMutex_);
  std::shared_ptr<ZPSession> currentSession_ GUARDED_BY(valuesMutex_);
  std::shared_ptr<Queue> eventQueue_ GUARDED_BY(valuesMutex_);
  std::shared_ptr<EventIntake> intake_ GUARDED_BY(valuesMutex_);
  std::optional<double> sessionStart_ GUARDED_BY(valuesMutex_);
  std::optional<std::string> sessionUuid_ GUARDED_BY(valuesMutex_);

  std::atomic<bool> batchesEvents_{false};
  std::atomic<int32_t> batchInterval_{30};
  std::atomic<uint64_t> sequenceNumber_{0};
  std::atomic<bool> allowAutoIAPComplete_{false};
};

}  // namespace nuvari
