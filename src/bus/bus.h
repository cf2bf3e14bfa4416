// The node bus: an in-process publish/subscribe hub. Publishers post a text payload on a
// named channel; each subscriber owns one bounded event queue fed by every channel it
// listens to. Publishing never blocks and never fails: a full queue misses the event.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/str_hash.h"

namespace vorn::bus {

inline const Error ErrTooManyChannels =
    Error::Sentinel("bus: too many LISTEN channels for this connection");

namespace detail {
inline constexpr size_t defaultMaxChannels = 8192;
inline constexpr size_t maxNamesPerSub = 1024;
inline constexpr size_t queueCapacity = 256;
// The bytes of channel names and payloads one queue holds at most; an event that would pass
// it is missed like one that finds the queue full (an empty queue takes any one event).
inline constexpr size_t queueBytes = 1 << 20;
}  // namespace detail

// One publication.
struct Event {
  std::string Channel;
  uint64_t Seq = 0;  // number within its channel, from 0
  int64_t TS = 0;    // publication time, Unix milliseconds
  std::string Payload;
};

// A subscriber's queue of 256 events and at most 1 MiB of their text. The bus is its only
// writer (a full queue drops the event); any number of reader tasks may take events from it. Once the subscriber is gone the
// queue is closed: readers get the events still queued, then the end (false).
//
// Events are copied into preallocated slots and handed out by swapping with the reader's
// Event, so a reader that reuses one Event makes neither side allocate in steady state.
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Takes the oldest queued event into ev; false when none is queued.
  bool TryPop(Event& ev);
  // Waits for an event; false once the queue is closed and empty.
  bool Pop(Event& ev);
  // As Pop, also giving up (false) after `timeout` or when `stop` is requested.
  bool PopFor(Event& ev, std::chrono::milliseconds timeout);
  bool Pop(Event& ev, std::stop_token stop);
  // True once the queue is closed and every queued event was taken.
  bool Done() const;
  size_t Size() const;

 private:
  friend class Bus;
  static constexpr uint64_t kMask = detail::queueCapacity - 1;
  static_assert((detail::queueCapacity & kMask) == 0);

  // Called by the bus under its mutex, so pushes never run concurrently with each other.
  bool tryPush(std::string_view channel, uint64_t seq, int64_t ts, std::string_view payload);
  void close();
  bool popLocked(Event& ev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  template <class WaitFn>
  bool popWaiting(Event& ev, WaitFn wait);

  // Single-producer ring: the writer owns tail_, readers (serialised by mu_) own head_. The
  // writer's and the readers' fields sit on cache lines of their own.
  std::array<Event, detail::queueCapacity> slots_;
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<size_t> bytes_{0};  // text of the queued events: added by the writer, taken by readers
  uint64_t headSeen_ = 0;  // the writer's last reading of head_ (written under the bus mutex)
  std::atomic<int> waiters_{0};
  std::atomic<bool> closed_{false};
  alignas(64) std::atomic<uint64_t> head_{0};
  mutable Mutex mu_;  // readers and the wake-up hand-off
  std::condition_variable_any cv_;
};

struct Subscription {
  uint64_t ID = 0;
  std::shared_ptr<Queue> Events;
};

class Bus {
 public:
  explicit Bus(size_t maxChannels = detail::defaultMaxChannels) : maxChans_(maxChannels) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // Posts one event on name. Never blocks; listeners whose queue is full (in events or bytes)
  // miss it.
  void Publish(std::string_view name, std::string_view payload);
  // A new subscriber (ids from 1) that listens to nothing yet.
  Subscription Subscribe();
  // Adds name to the subscriber's channels. An unknown id succeeds and changes nothing.
  // ErrTooManyChannels when the subscriber already listens to 1024 other names, or when the
  // channel is new, the bus is full and every channel has listeners.
  Error Listen(uint64_t id, std::string_view name);
  void Unlisten(uint64_t id, std::string_view name);
  // Removes the subscriber and closes its queue.
  void Unsubscribe(uint64_t id);
  // False only when nobody listens to name: a publisher whose payload costs something to
  // build may skip it then. Never takes the bus mutex; a name that shares its slot with a
  // listened one may answer true. A Listen racing the call may miss the event, as it misses
  // one published just before it.
  bool Listened(std::string_view name) const {
    return listened_[listenSlot(name)].load(std::memory_order_acquire) > 0;
  }

  size_t ChannelCount() const;

 private:
  struct Subscriber;
  struct Channel {
    uint64_t next = 0;
    int64_t lastTS = 0;
    uint64_t lastOrder = 0;  // publication counter at the last publication: breaks ms ties
    std::vector<Subscriber*> subs;
  };
  struct Subscriber {
    std::shared_ptr<Queue> ch;
    absl::flat_hash_set<std::string, StringHash, StringEq> names;
  };

  static constexpr size_t kListenSlots = 64;
  static size_t listenSlot(std::string_view name) { return absl::Hash<std::string_view>{}(name) % kListenSlots; }

  Channel& channelLocked(std::string_view name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool evictOneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;  // innermost lock of the node: nothing is called out under it
  const size_t maxChans_;
  absl::flat_hash_map<std::string, Channel, StringHash, StringEq> chans_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, std::unique_ptr<Subscriber>> subs_ ABSL_GUARDED_BY(mu_);
  uint64_t nextSub_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t pubOrder_ ABSL_GUARDED_BY(mu_) = 0;
  // Listeners per hash slot of their channel names: changed under mu_, read without it.
  std::array<std::atomic<uint32_t>, kListenSlots> listened_{};
};

// Channel names.
std::string Data(std::string_view db);
std::string DDL(std::string_view db);
std::string Jobs(std::string_view db);
std::string User(std::string_view db, std::string_view name);
inline constexpr std::string_view kLogs = "v_logs";
inline constexpr std::string_view kSessions = "v_sessions";

}  // namespace vorn::bus
