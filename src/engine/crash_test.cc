// Crash test: a forked writer appends numbered batches in a loop, with folds running all the
// time, and is killed at a random moment, many times over one directory. After each reopen
// every acknowledged batch must be there whole, and nothing but whole batches.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Options

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "engine/engine_testing.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

constexpr int kRowsPerBatch = 6;

// Batch b writes rows i = 0..5: time-series table 1 gets entity e<(7b+i)%13> at ts
// 1000b + i with channel 1 = b and channel 2 = i; the mutable table 2 gets m<b>-<i> at ts b.
std::vector<RowDelta> batchRows(uint32_t b, uint32_t table) {
  std::vector<RowDelta> out;
  for (int i = 0; i < kRowsPerBatch; i++) {
    RowDelta d;
    d.Table = table;
    if (table == 1) {
      d.Entity = fmt::format("e{}", (7 * b + i) % 13);
      d.TS = int64_t(b) * 1000 + i;
      d.Channels = {{1, Value::OfF64(b)}, {2, Value::OfF64(i)}};
    } else {
      d.Entity = fmt::format("m{}-{}", b, i);
      d.TS = b;
      d.Channels = {{1, Value::OfF64(b)}};
    }
    out.push_back(std::move(d));
  }
  return out;
}

[[noreturn]] void runWriter(const std::string& dir, std::shared_ptr<testSchema> schema, uint32_t first,
                            bool groupCommit, int ackFd) {
  Options o{.Dir = dir, .MergeBytes = 4096, .MergeEvery = std::chrono::milliseconds(1)};
  if (groupCommit) o.GroupCommit = std::chrono::milliseconds(1);
  auto s = Store::Open(o, schema);
  if (!s.has_value()) _exit(3);
  for (uint32_t b = first;; b++) {
    uint32_t table = b % 3 == 0 ? 2 : 1;
    std::vector<RowDelta> rows = batchRows(b, table);
    Error err = table == 2 ? (*s)->AppendBatchAtomic(rows) : (*s)->AppendBatch(rows);
    if (!err.ok()) _exit(4);
    if (write(ackFd, &b, sizeof b) != sizeof b) _exit(5);
  }
}

TEST(Crash, KilledWriterLosesNoAcknowledgedBatch) {
  char tmpl[] = "/tmp/engine_crash_XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/db";
  auto schema = std::make_shared<testSchema>();
  schema->Set(1, false, {{1, record::KindF64}, {2, record::KindF64}});
  schema->Set(2, true, {{1, record::KindF64}});
  std::mt19937 rng(12345);
  uint32_t next = 0;
  std::set<uint32_t> acked;

  // A loaded machine acknowledges fewer batches per kill: keep killing until the run has
  // covered enough batches and folds, within a bound.
  auto countPacks = [&] {
    int n = 0;
    if (!fs::exists(dir + "/data")) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/data")) n += e.path().filename() == "pack.seg";
    return n;
  };
  int round = 0;
  for (; round < 30 || ((acked.size() <= 100 || countPacks() <= 10) && round < 300); round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool groupCommit = round % 2 == 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      runWriter(dir, schema, next, groupCommit, fds[1]);
    }
    close(fds[1]);
    std::string pending;
    auto drain = [&](int timeoutMs) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, size_t(n));
      return true;
    };
    // Half the rounds kill at a random moment after the fork (often inside recovery); the
    // other half wait for the first acknowledged batch, so that a slow open (a sanitizer
    // build, a loaded machine) still leaves rounds that kill in the middle of writing.
    if ((round / 2) % 2 == 0) {
      auto openLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (pending.size() < 4 && std::chrono::steady_clock::now() < openLimit) drain(10);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng() % 60);
    while (std::chrono::steady_clock::now() < deadline) drain(1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (drain(0)) {
    }
    close(fds[0]);
    for (size_t i = 0; i + 4 <= pending.size(); i += 4) acked.insert(LoadU32(pending.data() + i));

    // Reopen and check every batch found against what it wrote.
    auto s = Store::Open(Options{.Dir = dir}, schema);
    ASSERT_OK(s);
    std::map<uint32_t, std::set<std::pair<uint32_t, int>>> found;  // batch -> (channel, row)
    for (uint32_t table : {1u, 2u}) {
      for (const storedRow& r : StoreAccess::readAll(**s, table)) {
        uint32_t b;
        int i;
        if (table == 1) {
          b = uint32_t(r.ts / 1000);
          i = int(r.ts % 1000);
        } else {
          ASSERT_EQ(sscanf(r.entity.c_str(), "m%u-%d", &b, &i), 2) << r.entity;
        }
        ASSERT_LT(i, kRowsPerBatch);
        ASSERT_EQ(b % 3 == 0, table == 2) << "batch " << b << " in table " << table;
        const RowDelta want = batchRows(b, table)[size_t(i)];
        ASSERT_EQ(r.entity, want.Entity);
        ASSERT_EQ(r.ts, want.TS);
        ASSERT_EQ(r.val, want.Channels[r.channel - 1].Val) << "batch " << b << " row " << i;
        found[b].insert({r.channel, i});
      }
    }
    for (const auto& [b, rows] : found) {
      size_t whole = b % 3 == 0 ? kRowsPerBatch : 2 * kRowsPerBatch;
      ASSERT_EQ(rows.size(), whole) << "batch " << b << " is torn (round " << round << ")";
      next = std::max(next, b + 1);
    }
    for (uint32_t b : acked) ASSERT_TRUE(found.contains(b)) << "acknowledged batch " << b << " lost";
    if (!acked.empty()) next = std::max(next, *acked.rbegin() + 1);
    ASSERT_OK((*s)->Close());
  }
  int packs = countPacks();
  fmt::print("{} batches acknowledged over {} kills, {} packs at the end\n", acked.size(), round, packs);
  EXPECT_GT(packs, 10);
  EXPECT_GT(acked.size(), 100u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::engine
