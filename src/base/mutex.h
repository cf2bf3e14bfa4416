// Locks the thread-safety analysis can check: Mutex and SharedMutex are std::mutex and
// std::shared_mutex with capability attributes; MutexLock, ReaderLock and UniqueLock hold
// any lock type marked ABSL_LOCKABLE (also RWLock, ReadMostlyMutex). They add no work: each
// call is the std::mutex / std::lock_guard / std::unique_lock call it wraps.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "absl/base/thread_annotations.h"

namespace vorn {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

  // Tells the analysis the caller holds the lock where it cannot see it taken (a callback
  // run under the lock by code it does not follow). Checks nothing at run time.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

  // The std::mutex itself, for std::unique_lock and std::condition_variable (UniqueLock).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

namespace detail {
// What a UniqueLock holds: the std::mutex inside a Mutex (so std::condition_variable can
// wait on it), any other lock type itself.
template <class M>
struct uniqueTarget {
  using type = M;
  static M& of(M& m) { return m; }
};
template <>
struct uniqueTarget<Mutex> {
  using type = std::mutex;
  static std::mutex& of(Mutex& m) { return m.native(); }
};
}  // namespace detail

// Holds M exclusively for its scope (std::lock_guard).
template <class M>
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(M& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds M shared for its scope and may let it go and take it again before its scope ends
// (std::shared_lock without its moves).
template <class M>
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(M& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() ABSL_SHARED_LOCK_FUNCTION() {
    mu_.lock_shared();
    held_ = true;
  }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Holds M exclusively and may let it go and take it again before its scope ends
// (std::unique_lock); native() is the std::unique_lock for condition variables, which
// release and retake the lock inside their waits as the analysis assumes.
template <class M>
class ABSL_SCOPED_LOCKABLE UniqueLock {
 public:
  explicit UniqueLock(M& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : l_(detail::uniqueTarget<M>::of(mu)) {}
  ~UniqueLock() ABSL_UNLOCK_FUNCTION() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { l_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { l_.unlock(); }
  std::unique_lock<typename detail::uniqueTarget<M>::type>& native() { return l_; }

 private:
  std::unique_lock<typename detail::uniqueTarget<M>::type> l_;
};

}  // namespace vorn
