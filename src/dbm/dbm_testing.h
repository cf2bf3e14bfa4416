// Test support of the dbm package: a temporary data root, column builders, and peers that
// reach the manager's mutex and a database's notice timer.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "dbm/dbm.h"
#include "testing/testing.h"

namespace vorn::dbm {

// A data root for one test, removed afterwards.
struct tempRoot {
  testing::TempDir dir{"dbm_test"};
  const std::string& path = dir.path();
};

inline std::string readAll(const std::string& path) { return testing::ReadBytes(path); }

// Writes path, creating its missing parent directories.
inline void writeAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteBytes(path, data);
}

inline std::unique_ptr<Manager> mustManager(const std::string& root, engine::Options opts = {}) {
  auto m = NewManager(root, std::move(opts));
  EXPECT_OK(m);
  return m.has_value() ? std::move(*m) : nullptr;
}

inline catalog::ChannelSpec floatCol(std::string name) {
  catalog::ChannelSpec c;
  c.Name = std::move(name);
  c.Kind = record::KindF64;
  return c;
}

inline catalog::ChannelSpec textCol(std::string name) {
  catalog::ChannelSpec c;
  c.Name = std::move(name);
  c.Kind = record::KindString;
  return c;
}

struct DBTesting {
  // Ends the process with SIGKILL when a restore of db reaches step.
  static void killAtRestoreStep(DB& db, std::string step) {
    db.restoreHook_ = [step = std::move(step)](std::string_view at) {
      if (at == step) ::raise(SIGKILL);
    };
  }
  // Runs fn at every step of a restore of db (on the restoring thread, the table lock held).
  static void setRestoreHook(DB& db, std::function<void(std::string_view)> fn) { db.restoreHook_ = std::move(fn); }
  static int64_t foldWaits(const DB& db) { return db.foldWaits_.load(); }
  static void setFoldBarrierOff(DB& db, bool off) { db.foldBarrierOff_ = off; }
  static bool noticeTimerStarted(DB& db) {
    MutexLock l(db.dataMu_);
    return db.dataTimer_.joinable();
  }
};

struct ManagerTesting {
  static Mutex& mu(Manager& m) { return m.mu_; }
};

}  // namespace vorn::dbm
