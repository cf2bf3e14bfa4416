// A read/write lock for data that is read on every write path and changed rarely: each
// reader thread counts itself in its own cache line, so readers never contend with each
// other; a writer raises one flag and waits for every reader slot to drain. Writer-preferring:
// once a writer has raised its flag, new readers wait until it is done. Meets the
// SharedMutex requirements (std::shared_lock, std::unique_lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace vorn {

class ABSL_LOCKABLE ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { lockSharedAt(mySlot()); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { unlockSharedAt(mySlot()); }

  // The shared side for a holder that may release on another thread: the slot it counted
  // itself in goes back to unlockSharedAt.
  size_t lockSharedSlot() ABSL_SHARED_LOCK_FUNCTION() {
    size_t slot = mySlot();
    lockSharedAt(slot);
    return slot;
  }
  void unlockSharedAt(size_t slot) ABSL_UNLOCK_FUNCTION() {
    std::atomic<int>& n = slots_[slot].readers;
    if (n.fetch_sub(1, std::memory_order_seq_cst) == 1 && writer_.load(std::memory_order_seq_cst) != 0) {
      n.notify_all();
    }
  }

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    writerMu_.lock();
    writer_.store(1, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      for (int v = s.readers.load(std::memory_order_seq_cst); v != 0; v = s.readers.load(std::memory_order_seq_cst)) {
        s.readers.wait(v, std::memory_order_seq_cst);
      }
    }
  }

  void unlock() ABSL_UNLOCK_FUNCTION() {
    writer_.store(0, std::memory_order_seq_cst);
    writer_.notify_all();
    writerMu_.unlock();
  }

 private:
  void lockSharedAt(size_t slot) {
    std::atomic<int>& n = slots_[slot].readers;
    for (;;) {
      n.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      // A writer is in or waiting: step back so it can drain this slot, then wait for it.
      if (n.fetch_sub(1, std::memory_order_seq_cst) == 1) n.notify_all();
      writer_.wait(1, std::memory_order_seq_cst);
    }
  }

  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };

  // Threads are spread over the slots round-robin in the order they first take a lock.
  static size_t mySlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  Slot slots_[kSlots];
  alignas(64) std::atomic<int> writer_{0};
  std::mutex writerMu_;
};

}  // namespace vorn
