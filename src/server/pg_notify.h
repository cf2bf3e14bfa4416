// LISTEN/NOTIFY delivery to one PostgreSQL connection: the connection subscribes to the node
// bus on its first LISTEN, and a forwarder task turns each event of a listened channel into a
// NotificationResponse, written under the connection's write mutex so that it never lands
// inside a reply.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/base.h"
#include "base/str_hash.h"
#include "bus/bus.h"
#include "server/pg_backend.h"
#include "sql/sql.h"

namespace vorn::server {

class pgNotifier final : public sql::Notifier {
 public:
  // bus may be null (LISTEN is then refused); pid is the process id of every notification.
  pgNotifier(bus::Bus* bus, PGBackend* backend, uint32_t pid)
      : bus_(bus), backend_(backend), pid_(pid) {}
  // Closes the subscription and waits for the forwarder to deliver what was queued.
  ~pgNotifier() override;
  pgNotifier(const pgNotifier&) = delete;
  pgNotifier& operator=(const pgNotifier&) = delete;

  Error Listen(std::string_view busChannel, std::string_view clientName) override;
  Error Unlisten(std::string_view clientName) override;
  Error UnlistenAll() override;
  // Ends the bus subscription; the forwarder ends after the events already queued.
  void close();

 private:
  void forward(std::shared_ptr<bus::Queue> events);

  bus::Bus* const bus_;
  PGBackend* const backend_;
  const uint32_t pid_;
  Mutex mu_;  // after the backend's write mutex; never held across a bus call or a write
  absl::flat_hash_map<std::string, std::string, StringHash, StringEq> surface_ ABSL_GUARDED_BY(mu_);
  uint64_t subID_ ABSL_GUARDED_BY(mu_) = 0;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::thread forwarder_;
};

}  // namespace vorn::server
