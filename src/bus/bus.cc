// The node bus and its subscriber queues.
//
// A queue is a ring of 256 event slots with one writer at a time (the bus, under its mutex)
// and readers serialised by the queue's own mutex. The writer never takes that mutex unless a
// reader sleeps: it publishes the slot by advancing tail_ and only then looks at waiters_;
// a reader registers in waiters_ and only then re-reads tail_ (both sequentially
// consistent), so one of the two always sees the other and no wake-up is lost.
#include "bus/bus.h"

#include <algorithm>

#include "base/clock.h"

namespace vorn::bus {

namespace {

std::string join(std::string_view prefix, std::string_view db) {
  std::string s;
  s.reserve(prefix.size() + db.size());
  s.append(prefix);
  s.append(db);
  return s;
}

}  // namespace

// ---- Queue ----

// Slots keep the capacity of what they held; one that held an unusually large payload gives
// it back rather than pinning it for the queue's life.
constexpr size_t kKeepCapacity = 16 * 1024;

bool Queue::tryPush(std::string_view channel, uint64_t seq, int64_t ts, std::string_view payload) {
  uint64_t t = tail_.load(std::memory_order_relaxed);
  // head_ is read again only when the last reading shows the ring full, which spares the
  // writer a cache miss on the readers' line for most events.
  if (t - headSeen_ >= detail::queueCapacity) {
    headSeen_ = head_.load(std::memory_order_acquire);
    if (t - headSeen_ >= detail::queueCapacity) return false;
  }
  const size_t size = channel.size() + payload.size();
  const size_t held = bytes_.load(std::memory_order_acquire);
  if (held > 0 && held + size > detail::queueBytes) return false;
  bytes_.fetch_add(size, std::memory_order_acq_rel);
  Event& slot = slots_[t & kMask];
  slot.Channel.assign(channel);
  slot.Seq = seq;
  slot.TS = ts;
  slot.Payload.assign(payload);
  tail_.store(t + 1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    MutexLock lk(mu_);
    cv_.notify_all();
  }
  return true;
}

void Queue::close() {
  closed_.store(true, std::memory_order_seq_cst);
  MutexLock lk(mu_);
  cv_.notify_all();
}

bool Queue::popLocked(Event& ev) {
  uint64_t h = head_.load(std::memory_order_relaxed);
  if (tail_.load(std::memory_order_acquire) == h) return false;
  Event& slot = slots_[h & kMask];
  std::swap(ev, slot);
  bytes_.fetch_sub(ev.Channel.size() + ev.Payload.size(), std::memory_order_acq_rel);
  if (slot.Payload.capacity() > kKeepCapacity) std::string().swap(slot.Payload);
  if (slot.Channel.capacity() > kKeepCapacity) std::string().swap(slot.Channel);
  head_.store(h + 1, std::memory_order_release);
  return true;
}

// wait(lock) sleeps once on cv_ and returns false to give up.
template <class WaitFn>
bool Queue::popWaiting(Event& ev, WaitFn wait) {
  UniqueLock lk(mu_);
  for (;;) {
    if (popLocked(ev)) return true;
    if (closed_.load(std::memory_order_acquire)) return popLocked(ev);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool ready = tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed) ||
                 closed_.load(std::memory_order_seq_cst);
    bool keepWaiting = ready || wait(lk.native());
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (!keepWaiting) return popLocked(ev);
  }
}

bool Queue::TryPop(Event& ev) {
  MutexLock lk(mu_);
  return popLocked(ev);
}

bool Queue::Pop(Event& ev) {
  return popWaiting(ev, [this](std::unique_lock<std::mutex>& lk) {
    cv_.wait(lk);
    return true;
  });
}

bool Queue::PopFor(Event& ev, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return popWaiting(ev, [this, deadline](std::unique_lock<std::mutex>& lk) {
    return cv_.wait_until(lk, deadline) == std::cv_status::no_timeout ||
           std::chrono::steady_clock::now() < deadline;
  });
}

bool Queue::Pop(Event& ev, std::stop_token stop) {
  return popWaiting(ev, [this, &stop](std::unique_lock<std::mutex>& lk) {
    // Returns once an event or the close is there, or false when stop is requested first.
    return cv_.wait(lk, stop, [this] {
      return tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed) ||
             closed_.load(std::memory_order_acquire);
    });
  });
}

bool Queue::Done() const {
  MutexLock lk(mu_);
  return closed_.load(std::memory_order_acquire) &&
         tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_relaxed);
}

size_t Queue::Size() const {
  MutexLock lk(mu_);
  return size_t(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed));
}

// ---- Bus ----

Bus::~Bus() {
  MutexLock lk(mu_);
  for (auto& [id, sub] : subs_) sub->ch->close();
}

Bus::Channel& Bus::channelLocked(std::string_view name) {
  auto it = chans_.find(name);
  if (it != chans_.end()) return it->second;
  if (chans_.size() >= maxChans_) evictOneLocked();
  return chans_.try_emplace(name).first->second;
}

// Drops the least recently published channel nobody listens to (never-published ones first).
bool Bus::evictOneLocked() {
  auto victim = chans_.end();
  for (auto it = chans_.begin(); it != chans_.end(); ++it) {
    const Channel& c = it->second;
    if (!c.subs.empty()) continue;
    if (victim == chans_.end() || c.lastTS < victim->second.lastTS ||
        (c.lastTS == victim->second.lastTS && c.lastOrder < victim->second.lastOrder)) {
      victim = it;
    }
  }
  if (victim == chans_.end()) return false;
  chans_.erase(victim);
  return true;
}

void Bus::Publish(std::string_view name, std::string_view payload) {
  int64_t ts = NowUnixMs();
  MutexLock lk(mu_);
  Channel& c = channelLocked(name);
  uint64_t seq = c.next++;
  c.lastTS = ts;
  c.lastOrder = ++pubOrder_;
  for (Subscriber* s : c.subs) s->ch->tryPush(name, seq, ts, payload);
}

Subscription Bus::Subscribe() {
  auto sub = std::make_unique<Subscriber>();
  sub->ch = std::make_shared<Queue>();
  Subscription out;
  out.Events = sub->ch;
  MutexLock lk(mu_);
  out.ID = ++nextSub_;
  subs_.emplace(out.ID, std::move(sub));
  return out;
}

Error Bus::Listen(uint64_t id, std::string_view name) {
  MutexLock lk(mu_);
  auto sit = subs_.find(id);
  if (sit == subs_.end()) return Error();
  Subscriber* sub = sit->second.get();
  if (sub->names.contains(name)) return Error();
  if (sub->names.size() >= detail::maxNamesPerSub) return ErrTooManyChannels;
  auto cit = chans_.find(name);
  if (cit == chans_.end()) {
    if (chans_.size() >= maxChans_ && !evictOneLocked()) return ErrTooManyChannels;
    cit = chans_.try_emplace(name).first;
  }
  cit->second.subs.push_back(sub);
  sub->names.emplace(name);
  listened_[listenSlot(name)].fetch_add(1, std::memory_order_release);
  return Error();
}

void Bus::Unlisten(uint64_t id, std::string_view name) {
  MutexLock lk(mu_);
  auto sit = subs_.find(id);
  if (sit == subs_.end()) return;
  Subscriber* sub = sit->second.get();
  auto nit = sub->names.find(name);
  if (nit == sub->names.end()) return;
  sub->names.erase(nit);
  listened_[listenSlot(name)].fetch_sub(1, std::memory_order_release);
  if (auto cit = chans_.find(name); cit != chans_.end()) {
    auto& subs = cit->second.subs;
    auto it = std::find(subs.begin(), subs.end(), sub);
    if (it != subs.end()) {
      *it = subs.back();
      subs.pop_back();
    }
  }
}

void Bus::Unsubscribe(uint64_t id) {
  MutexLock lk(mu_);
  auto sit = subs_.find(id);
  if (sit == subs_.end()) return;
  Subscriber* sub = sit->second.get();
  for (const std::string& name : sub->names) {
    listened_[listenSlot(name)].fetch_sub(1, std::memory_order_release);
    auto cit = chans_.find(name);
    if (cit == chans_.end()) continue;
    auto& subs = cit->second.subs;
    auto it = std::find(subs.begin(), subs.end(), sub);
    if (it != subs.end()) {
      *it = subs.back();
      subs.pop_back();
    }
  }
  sub->ch->close();
  subs_.erase(sit);
}

size_t Bus::ChannelCount() const {
  MutexLock lk(mu_);
  return chans_.size();
}

std::string Data(std::string_view db) { return join("v_data.", db); }
std::string DDL(std::string_view db) { return join("v_ddl.", db); }
std::string Jobs(std::string_view db) { return join("v_jobs.", db); }

std::string User(std::string_view db, std::string_view name) {
  std::string s;
  s.reserve(3 + db.size() + name.size());
  s.append("u.");
  s.append(db);
  s.push_back('.');
  s.append(name);
  return s;
}

}  // namespace vorn::bus
