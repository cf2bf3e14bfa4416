// A shared pointer that many threads copy at once without fighting over one reference count:
// it keeps 16 aliasing copies, each with a control block on a cache line of its own, and a
// thread always copies the same one. The copies keep the object alive like plain copies do.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace vorn::dbm {

template <class T>
class spreadPtr {
 public:
  spreadPtr() = default;
  explicit spreadPtr(std::shared_ptr<T> p) : master_(std::move(p)) {
    for (std::shared_ptr<T>& s : slots_) {
      auto h = std::make_shared<holder>();
      h->p = master_;
      s = std::shared_ptr<T>(h, master_.get());
    }
  }

  // A copy for the calling thread.
  std::shared_ptr<T> get() const { return slots_[mySlot()]; }
  T* raw() const { return master_.get(); }
  const std::shared_ptr<T>& master() const { return master_; }
  explicit operator bool() const { return master_ != nullptr; }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) holder {
    std::shared_ptr<T> p;
  };
  static size_t mySlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::shared_ptr<T> master_;
  std::array<std::shared_ptr<T>, kSlots> slots_;
};

}  // namespace vorn::dbm
