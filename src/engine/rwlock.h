// A writer-preferring read/write lock: once a writer waits, new readers queue behind it, so
// a steady stream of appenders and readers cannot starve a generation swap or a registry
// change (glibc's pthread_rwlock prefers readers). Meets the SharedMutex requirements.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"

namespace vorn::engine {

class ABSL_LOCKABLE RWLock {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    std::unique_lock l(m_);
    waitingWriters_++;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    waitingWriters_--;
    writer_ = true;
  }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    std::lock_guard l(m_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    {
      std::lock_guard l(m_);
      writer_ = false;
    }
    // Writers first; readers also wake so they can go once no writer is left waiting.
    writerCv_.notify_one();
    readerCv_.notify_all();
  }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() {
    std::unique_lock l(m_);
    readerCv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    readers_++;
  }
  // Writers waiting for the lock (for tests).
  int waitingWriters() {
    std::lock_guard l(m_);
    return waitingWriters_;
  }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() {
    bool wakeWriter;
    {
      std::lock_guard l(m_);
      wakeWriter = --readers_ == 0 && waitingWriters_ > 0;
    }
    if (wakeWriter) writerCv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace vorn::engine
