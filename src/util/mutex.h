// A mutex and lock with Clang thread-safety annotations, so that
// -Wthread-safety can check GUARDED_BY/REQUIRES contracts.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
// Clang gets the annotation as an attribute, while other compilers see nothing at all, so the
// contracts are checked only in Clang builds and never change the generated locking.
#define NUVARI_TSA(x) __attribute__((x))
#else
#define NUVARI_TSA(x)
#endif

#define CAPABILITY(x) NUVARI_TSA(capability(x))
#define SCOPED_CAPABILITY NUVARI_TSA(scoped_lockable)
#define GUARDED_BY(x) NUVARI_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NUVARI_TSA(pt_guarded_by(x))
#define REQUIRES(...) NUVARI_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NUVARI_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NUVARI_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NUVARI_TSA(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NUVARI_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NUVARI_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NUVARI_TSA(release_generic_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NUVARI_TSA(no_thread_safety_analysis)

namespace nuvari {

// Wraps std::mutex because the analysis needs a type that is itself marked as a capability before
// GUARDED_BY and REQUIRES can name it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Locking through this reference bypasses the annotated methods, so the analysis does not see
  // it.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // Held by reference: the mutex must outlive the guard. Copying is deleted because a second guard
  // would unlock the same mutex again.
  Mutex& m_;
};

// A reader-writer lock for values read on every report and rarely
// replaced: readers do not wait for each other.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Several threads may hold the shared side at once, and each must leave through unlock_shared(),
  // not unlock().
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  // The generic release matches a capability that the constructor took in shared mode, while the
  // call itself must stay unlock_shared() to pair with lock_shared().
  ~ReaderLock() RELEASE_GENERIC() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace nuvari
