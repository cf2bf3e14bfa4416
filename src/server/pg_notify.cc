// The connection's bus subscription and its notification forwarder.
#include "server/pg_notify.h"

#include <vector>

namespace vorn::server {

pgNotifier::~pgNotifier() {
  close();
  if (forwarder_.joinable()) forwarder_.join();
}

Error pgNotifier::Listen(std::string_view busChannel, std::string_view clientName) {
  if (bus_ == nullptr) return Error::New("notifications are not enabled on this node");
  uint64_t id;
  {
    MutexLock lock(mu_);
    if (closed_) return Error::New("notifications are not enabled on this node");
    if (!started_) {
      bus::Subscription sub = bus_->Subscribe();
      subID_ = sub.ID;
      started_ = true;
      forwarder_ = std::thread([this, q = std::move(sub.Events)] { forward(q); });
    }
    surface_.insert_or_assign(std::string(busChannel), std::string(clientName));
    id = subID_;
  }
  if (Error err = bus_->Listen(id, busChannel); !err.ok()) {
    MutexLock lock(mu_);
    auto it = surface_.find(busChannel);
    if (it != surface_.end()) surface_.erase(it);
    return err;
  }
  return Error();
}

Error pgNotifier::Unlisten(std::string_view clientName) {
  std::vector<std::string> drop;
  uint64_t id;
  {
    MutexLock lock(mu_);
    for (auto it = surface_.begin(); it != surface_.end();) {
      if (it->second == clientName) {
        drop.push_back(it->first);
        surface_.erase(it++);
      } else {
        ++it;
      }
    }
    id = subID_;
  }
  for (const std::string& ch : drop) bus_->Unlisten(id, ch);
  return Error();
}

Error pgNotifier::UnlistenAll() {
  std::vector<std::string> drop;
  uint64_t id;
  {
    MutexLock lock(mu_);
    for (auto& [ch, name] : surface_) drop.push_back(ch);
    surface_.clear();
    id = subID_;
  }
  for (const std::string& ch : drop) bus_->Unlisten(id, ch);
  return Error();
}

void pgNotifier::close() {
  uint64_t id;
  {
    MutexLock lock(mu_);
    if (!started_ || closed_) {
      closed_ = true;
      return;
    }
    closed_ = true;
    id = subID_;
  }
  bus_->Unsubscribe(id);  // closes the queue: the forwarder drains it and ends
}

void pgNotifier::forward(std::shared_ptr<bus::Queue> events) {
  bus::Event ev;
  std::string name;
  // After a failed write (the client stopped reading past the write deadline, or went away)
  // the queue is only drained: each further write would wait out the deadline again.
  bool broken = false;
  while (events->Pop(ev)) {
    if (broken) continue;
    {
      MutexLock lock(mu_);
      auto it = surface_.find(ev.Channel);
      if (it == surface_.end()) continue;  // unlistened since: dropped
      name = it->second;
    }
    MutexLock write(backend_->WriteMu());
    broken = !backend_->Send([&](std::string& out) {
                        AppendNotificationResponse(out, pid_, name, ev.Payload);
                      }).ok();
  }
}

}  // namespace vorn::server
