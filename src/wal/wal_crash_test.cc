// Crash tests of the log: many threads append in every mode; the resulting file cut at every
// byte offset, and a child process killed in the middle of appending, must both reopen to
// exactly a prefix of the committed batches, never part of one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "wal/wal.h"
#include "testing/testing.h"
#include "wal/wal_testing.h"

namespace vorn::wal {
namespace {

using wal::testing::Grouped;
using wal::testing::Immediate;
using wal::testing::OpenCollecting;
using vorn::testing::ReadBytes;
using vorn::testing::TempDir;
using vorn::testing::OverwriteBytes;

// Payload i of k of batch `seq` of writer `thread`: u32 thread, u32 seq, u8 i, u8 k, filler.
struct batchId {
  uint32_t thread;
  uint32_t seq;
  auto operator<=>(const batchId&) const = default;
};

std::vector<std::string> makeBatch(batchId id, std::mt19937& rng) {
  int k = 1 + int(rng() % 3);
  std::vector<std::string> out;
  for (int i = 0; i < k; i++) {
    std::string p;
    PutU32(p, id.thread);
    PutU32(p, id.seq);
    p += char(i);
    p += char(k);
    p.append(rng() % 40, char('a' + rng() % 26));
    out.push_back(std::move(p));
  }
  return out;
}

// Splits replayed payloads into batches; fails the test on any partial or interleaved batch.
std::vector<batchId> parseBatches(const std::vector<std::string>& payloads) {
  std::vector<batchId> out;
  for (size_t i = 0; i < payloads.size();) {
    const std::string& first = payloads[i];
    EXPECT_GE(first.size(), 10u);
    if (first.size() < 10) return out;
    batchId id{LoadU32(first.data()), LoadU32(first.data() + 4)};
    int k = uint8_t(first[9]);
    EXPECT_EQ(first[8], 0) << "a batch must start with its first payload";
    for (int j = 0; j < k; j++, i++) {
      EXPECT_LT(i, payloads.size()) << "batch cut short";
      if (i >= payloads.size()) return out;
      const std::string& p = payloads[i];
      EXPECT_EQ(LoadU32(p.data()), id.thread);
      EXPECT_EQ(LoadU32(p.data() + 4), id.seq);
      EXPECT_EQ(int(p[8]), j);
      EXPECT_EQ(int(p[9]), k);
    }
    out.push_back(id);
  }
  return out;
}

// Each writer's batches appear in the order it appended them, numbered from 0 without gaps.
std::map<uint32_t, uint32_t> perWriterCounts(const std::vector<batchId>& batches) {
  std::map<uint32_t, uint32_t> next;
  for (const batchId& b : batches) {
    EXPECT_EQ(b.seq, next[b.thread]) << "writer " << b.thread;
    next[b.thread] = b.seq + 1;
  }
  return next;
}

// Ends of the committed batches of a well-formed file, read from the frame headers.
std::vector<size_t> batchEnds(const std::string& file) {
  std::vector<size_t> ends;
  for (size_t off = 0; off + 8 <= file.size();) {
    uint32_t word = LoadU32(file.data() + off);
    off += 8 + (word & 0x7fffffffu);
    if ((word & 0x80000000u) == 0) ends.push_back(off);
  }
  return ends;
}

struct modeCase {
  const char* name;
  Options opts;
};
const modeCase kModes[] = {
    {"immediate", Immediate()}, {"group", Grouped()}, {"group async", Grouped(true)}};

TEST(Crash, ConcurrentAppendsThenEveryCut) {
  for (const modeCase& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    const std::string path = dir.File("log");
    constexpr int kWriters = 8, kBatches = 12;
    {
      auto log = Open(path, mode.opts, nullptr);
      ASSERT_OK(log);
      std::vector<std::thread> writers;
      for (int t = 0; t < kWriters; t++) {
        writers.emplace_back([&, t] {
          std::mt19937 rng(t);
          for (int s = 0; s < kBatches; s++) {
            auto batch = makeBatch({uint32_t(t), uint32_t(s)}, rng);
            EXPECT_OK((*log)->AppendBatch(batch));
          }
        });
      }
      for (auto& w : writers) w.join();
      ASSERT_OK((*log)->Close());
    }

    std::vector<std::string> all;
    ASSERT_OK(OpenCollecting(path, mode.opts, &all));
    const std::vector<batchId> batches = parseBatches(all);
    ASSERT_EQ(batches.size(), size_t(kWriters * kBatches));
    for (auto [writer, count] : perWriterCounts(batches)) EXPECT_EQ(count, uint32_t(kBatches));

    // Payload counts per batch, to know which payloads a prefix of batches holds.
    std::vector<size_t> payloadsBefore = {0};
    for (size_t i = 0; i < all.size();) {
      i += uint8_t(all[i][9]);
      payloadsBefore.push_back(i);
    }
    const std::string file = ReadBytes(path);
    const std::vector<size_t> ends = batchEnds(file);
    ASSERT_EQ(ends.size(), batches.size());
    ASSERT_EQ(ends.back(), file.size());

    const std::string cutPath = dir.File("cut");
    size_t committed = 0;  // batches whose end is at or before the cut
    for (size_t cut = 0; cut <= file.size(); cut++) {
      while (committed < ends.size() && ends[committed] <= cut) committed++;
      const size_t keep = committed == 0 ? 0 : ends[committed - 1];
      OverwriteBytes(cutPath, std::string_view(file).substr(0, cut));
      std::vector<std::string> got;
      auto log = OpenCollecting(cutPath, Immediate(), &got);
      ASSERT_OK(log) << "cut " << cut;
      ASSERT_EQ(got.size(), payloadsBefore[committed]) << "cut " << cut;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "cut " << cut;
      ASSERT_EQ(ReadBytes(cutPath).size(), keep) << "cut " << cut;
      if (cut % 31 == 0 || cut + 16 > file.size()) {
        ASSERT_OK((*log)->AppendBatch({"after the cut"}));
        ASSERT_OK((*log)->Close());
        got.clear();
        ASSERT_OK(OpenCollecting(cutPath, Immediate(), &got));
        ASSERT_EQ(got.size(), payloadsBefore[committed] + 1);
        EXPECT_EQ(got.back(), "after the cut");
      }
    }

    // A damaged length in the middle that points past the end must not silently drop the
    // committed batches behind it.
    const size_t victim = ends[ends.size() / 2];
    std::string damaged = file;
    StoreU32(damaged.data() + victim, uint32_t(file.size()));
    OverwriteBytes(cutPath, damaged);
    auto log = Open(cutPath, Immediate(), nullptr);
    ASSERT_FALSE(log.has_value());
    EXPECT_TRUE(log.error().Is(ErrCorrupt));
    EXPECT_EQ(log.error().message(),
              "wal: corrupt frame: length at offset " + std::to_string(victim) +
                  " overruns the file but committed frames follow");
    EXPECT_EQ(ReadBytes(cutPath), damaged);
  }
}

// The child appends from four threads and reports each acknowledged batch on a pipe until it
// is killed; whatever it managed to write must reopen to a per-writer prefix that holds every
// acknowledged batch.
[[noreturn]] void appendUntilKilled(const std::string& path, Options opts, int ackFd) {
  alarm(60);  // never outlive a broken parent
  auto log = Open(path, opts, nullptr);
  if (!log.has_value()) _exit(2);
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (uint32_t s = 0;; s++) {
        if (!(*log)->AppendBatch(makeBatch({t, s}, rng)).ok()) _exit(3);
        uint32_t ack[2] = {t, s};
        if (write(ackFd, ack, sizeof(ack)) != ssize_t(sizeof(ack))) _exit(4);
      }
    });
  }
  for (auto& w : writers) w.join();
  _exit(0);
}

TEST(Crash, KilledChildLeavesAPrefixOfAcknowledgedBatches) {
  const modeCase durable[] = {kModes[0], kModes[1]};  // async acks promise no durability
  std::mt19937 rng(7);
  for (const modeCase& mode : durable) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(std::string(mode.name) + " round " + std::to_string(round));
      TempDir dir;
      const std::string path = dir.File("log");
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        appendUntilKilled(path, mode.opts, fds[1]);
      }
      close(fds[1]);
      std::map<uint32_t, uint32_t> acked;  // writer -> acknowledged batches
      const int killAfter = 100 + int(rng() % 300);
      bool killed = false;
      for (int n = 0;;) {
        uint32_t ack[2];
        ssize_t r = read(fds[0], ack, sizeof(ack));
        if (r == 0) break;
        ASSERT_EQ(r, ssize_t(sizeof(ack)));
        acked[ack[0]] = std::max(acked[ack[0]], ack[1] + 1);
        if (++n == killAfter && !killed) {
          kill(pid, SIGKILL);
          killed = true;
        }
      }
      close(fds[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

      std::vector<std::string> got;
      auto log = OpenCollecting(path, mode.opts, &got);
      ASSERT_OK(log);
      std::map<uint32_t, uint32_t> replayed = perWriterCounts(parseBatches(got));
      for (auto [writer, count] : acked) {
        EXPECT_GE(replayed[writer], count) << "writer " << writer << " lost acknowledged batches";
      }
      ASSERT_OK((*log)->AppendBatch({"after the kill"}));
    }
  }
}

}  // namespace
}  // namespace vorn::wal
