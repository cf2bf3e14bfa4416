// Tests of the log: the frame bytes, replay and the torn-tail cut, the payload limit, group
// commit batching, and (over a fault-injecting file) the rollback and sticky-failure rules.
#include "base/hex.h"
#include "wal/wal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "wal/log_file.h"
#include "testing/testing.h"
#include "wal/wal_testing.h"

namespace vorn::wal {
namespace {

using wal::testing::Grouped;
using wal::testing::Immediate;
using wal::testing::OpenCollecting;
using vorn::testing::ReadBytes;
using vorn::testing::TempDir;
using vorn::testing::WriteBytes;

// One frame written by hand, independent of the log's own encoder.
std::string frame(std::string_view payload, bool cont = false) {
  std::string out;
  PutU32(out, uint32_t(payload.size()) | (cont ? 0x80000000u : 0));
  PutU32(out, Crc32c(payload));
  out.append(payload);
  return out;
}

// A batch appended from its payloads or built in place (reused, in group commit with the
// buffers the log hands back) gives the same bytes.
Error appendInPlace(Log& log, Batch& b, std::initializer_list<std::string_view> payloads) {
  for (std::string_view p : payloads) {
    b.Begin().append(p);
    if (Error err = b.End(); !err.ok()) return err;
  }
  return log.AppendBatch(b);
}

TEST(Log, TwoPayloadBatchIsTheDocumentedBytes) {
  for (bool inPlace : {false, true}) {
    for (Options opts : {Immediate(), Grouped()}) {
      SCOPED_TRACE(inPlace ? "built in place" : "from payloads");
      TempDir dir;
      std::string path = dir.File("log");
      {
        auto log = Open(path, opts, nullptr);
        ASSERT_OK(log);
        Batch b;
        ASSERT_OK((inPlace ? appendInPlace(**log, b, {"ab", "c"}) : (*log)->AppendBatch({"ab", "c"})));
        EXPECT_EQ(b.Payloads(), 0u);
        ASSERT_OK((*log)->Close());
      }
      EXPECT_EQ(HexBytes(ReadBytes(path)), "02 00 00 80 36 29 a2 e2 61 62 01 00 00 00 c7 33 eb 20 63");
      std::vector<std::string> got;
      auto log = OpenCollecting(path, opts, &got);
      ASSERT_OK(log);
      EXPECT_EQ(got, (std::vector<std::string>{"ab", "c"}));
    }
  }
}

// Batches built in place by many appenders, reusing their Batch (and the buffers the log hands
// back after each flush), replay in full: every batch whole, each appender's in its order.
TEST(Log, ReusedInPlaceBatchesReplayWhole) {
  for (Options opts : {Immediate(), Grouped(), Grouped(true)}) {
    TempDir dir;
    std::string path = dir.File("log");
    constexpr int kWriters = 6;
    const int kBatches = opts.GroupCommit.count() > 0 ? 200 : 20;  // immediate: an fsync each
    {
      auto log = Open(path, opts, nullptr);
      ASSERT_OK(log);
      std::vector<std::thread> ws;
      for (int w = 0; w < kWriters; w++) {
        ws.emplace_back([&, w] {
          Batch b;
          for (int i = 0; i < kBatches; i++) {
            // Each payload names its writer, its batch, its place and the batch's last place.
            for (int j = 0; j <= i % 3; j++) {
              b.Begin().append(fmt::format("{}/{}/{}/{}", w, i, j, i % 3));
              EXPECT_OK(b.End());
            }
            EXPECT_OK(log.value()->AppendBatch(b));
          }
        });
      }
      for (auto& t : ws) t.join();
      ASSERT_OK((*log)->Close());
    }
    std::vector<std::string> got;
    auto log = OpenCollecting(path, opts, &got);
    ASSERT_OK(log);
    std::vector<int> nextBatch(kWriters, 0);
    for (size_t k = 0; k < got.size();) {
      int w, i, j, last;
      ASSERT_EQ(sscanf(got[k].c_str(), "%d/%d/%d/%d", &w, &i, &j, &last), 4) << got[k];
      ASSERT_EQ(i, nextBatch[size_t(w)]) << got[k];
      for (int q = 0; q <= last; q++) {
        ASSERT_LT(k + size_t(q), got.size());
        EXPECT_EQ(got[k + size_t(q)], fmt::format("{}/{}/{}/{}", w, i, q, last));
      }
      nextBatch[size_t(w)]++;
      k += size_t(last) + 1;
    }
    EXPECT_EQ(nextBatch, std::vector<int>(kWriters, kBatches));
  }
}

TEST(Log, EmptyBatchAndClosedLog) {
  for (Options opts : {Immediate(), Grouped(), Grouped(true)}) {
    TempDir dir;
    std::string path = dir.File("log");
    auto log = Open(path, opts, nullptr);
    ASSERT_OK(log);
    std::span<const std::string_view> none;
    EXPECT_OK((*log)->AppendBatch(none));
    EXPECT_OK((*log)->Close());
    EXPECT_OK((*log)->AppendBatch(none)) << "an empty batch succeeds even when closed";
    EXPECT_TRUE((*log)->AppendBatch({"x"}).Is(ErrClosed));
    Error second = (*log)->Close();
    EXPECT_TRUE(second.Is(ErrClosed));
    EXPECT_EQ(second.message(), "wal: log is closed");
    EXPECT_EQ(ReadBytes(path), "");
  }
}

TEST(Log, PayloadLimit) {
  TempDir dir;
  std::string path = dir.File("log");
  std::string biggest(detail::maxFrame, 'p');
  biggest[12345] = 'q';
  {
    auto log = Open(path, Immediate(), nullptr);
    ASSERT_OK(log);
    std::string tooBig(size_t(detail::maxFrame) + 1, 'x');
    std::vector<std::string_view> batch = {"small", tooBig};
    Error err = (*log)->AppendBatch(batch);
    EXPECT_TRUE(err.Is(ErrTooLarge));
    EXPECT_EQ(err.message(), "wal: payload exceeds 67108864 bytes");
    EXPECT_EQ(ReadBytes(path), "") << "nothing of a refused batch is written";
    // The same batch built in place: refused at its payload's end and at the append.
    Batch b;
    b.Begin().append("small");
    ASSERT_OK(b.End());
    b.Begin().append(tooBig);
    EXPECT_TRUE(b.End().Is(ErrTooLarge));
    EXPECT_TRUE((*log)->AppendBatch(b).Is(ErrTooLarge));
    EXPECT_EQ(ReadBytes(path), "") << "nothing of a refused batch is written";
    b.Begin().append(biggest);  // the batch is empty again and takes the largest payload
    ASSERT_OK(b.End());
    ASSERT_OK((*log)->AppendBatch(b));
    ASSERT_OK((*log)->Close());
  }
  std::vector<std::string> got;
  auto log = OpenCollecting(path, Immediate(), &got);
  ASSERT_OK(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == biggest);
}

// Files written by hand, opened: what is replayed, what is cut, or how the open fails.
TEST(Log, ReplayAndCut) {
  const std::string base = frame("one") + frame("two", true) + frame("three");  // 11 + 11 + 13
  const std::vector<std::string> committed = {"one", "two", "three"};
  std::string bigLength = frame("one");
  PutU32(bigLength, detail::maxFrame + 1);
  PutU32(bigLength, 0);
  bigLength += "tail";
  std::string overrunFollowed = base;
  StoreU32(overrunFollowed.data() + 11, 1000 | 0x80000000u);  // frame "two" now overruns
  std::string badChecksumLast = base;
  badChecksumLast.back() ^= 1;

  struct Case {
    const char* name;
    std::string file;
    std::string wantError;  // empty: the open succeeds
    std::vector<std::string> wantReplay;
    size_t wantSize;
  };
  std::vector<Case> cases = {
      {"clean", base, "", committed, base.size()},
      {"ends inside a header", base + frame("four").substr(0, 5), "", committed, base.size()},
      {"ends inside a payload", base + frame("four").substr(0, 10), "", committed, base.size()},
      {"batch without its last frame", base + frame("x", true) + frame("y", true), "", committed,
       base.size()},
      {"eight zero bytes before a frame are an empty payload",
       base + std::string(8, '\0') + frame("four"), "", {"one", "two", "three", "", "four"},
       base.size() + 8 + 12},
      {"overrun with nothing after it", frame("one") + frame(std::string(1000, 'x')).substr(0, 20),
       "", {"one"}, 11},
      {"length field over the limit", bigLength, "wal: corrupt frame: length field at offset 11",
       {}, bigLength.size()},
      {"overrun with committed frames after it", overrunFollowed,
       "wal: corrupt frame: length at offset 11 overruns the file but committed frames follow", {},
       overrunFollowed.size()},
      {"checksum mismatch in the last frame", badChecksumLast,
       "wal: corrupt frame at offset 22", {}, badChecksumLast.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("log");
    WriteBytes(path, c.file);
    std::vector<std::string> got;
    auto log = OpenCollecting(path, Immediate(), &got);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(log.has_value());
      EXPECT_EQ(log.error().message(), c.wantError);
      EXPECT_TRUE(log.error().Is(ErrCorrupt));
      EXPECT_EQ(ReadBytes(path), c.file) << "a failed open leaves the file alone";
      continue;
    }
    ASSERT_OK(log);
    EXPECT_EQ(got, c.wantReplay);
    EXPECT_EQ(ReadBytes(path).size(), c.wantSize);
    // The next append starts exactly at the cut.
    ASSERT_OK((*log)->AppendBatch({"next"}));
    ASSERT_OK((*log)->Close());
    EXPECT_EQ(ReadBytes(path), c.file.substr(0, c.wantSize) + frame("next"));
  }
}

// The definition of the search for committed frames behind a torn frame, written the plain
// way: every later offset whose length word (bit 31 ignored) is 1 to maxFrame, fits in the
// file and has a matching checksum.
bool exhaustiveFrameSearch(std::string_view file, size_t from) {
  for (size_t p = from; p + 8 <= file.size(); p++) {
    uint32_t length = LoadU32(file.data() + p) & 0x7fffffffu;
    if (length < 1 || length > detail::maxFrame || p + 8 + length > file.size()) continue;
    if (Crc32c(file.substr(p + 8, length)) == LoadU32(file.data() + p + 4)) return true;
  }
  return false;
}

// Torn tails full of frame-like bytes (small length words, continuation bits, zero-length
// frames) with committed frames hidden at random places, whole, cut off by the end of the file
// or with a wrong checksum: the open refuses exactly when the plain search finds a frame.
TEST(Log, TornTailSearchMatchesExhaustiveSearch) {
  TempDir dir;
  const std::string path = dir.File("log");
  std::mt19937_64 rng(20261219);
  const std::string head = frame("one") + frame("two", true) + frame("three");
  int refused = 0;
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    std::string tail;
    const size_t tailLen = 16 + rng() % 6000;
    while (tail.size() < tailLen) {
      switch (rng() % 6) {
        case 0: tail.push_back(char(rng())); break;
        case 1: tail.append(std::string(1 + rng() % 9, '\0')); break;
        case 2: tail.push_back(char(0x80)); break;
        case 3: tail.push_back(char(1 + rng() % 4)); break;
        case 4: PutU32(tail, uint32_t(rng() % 4000) | (rng() % 2 ? 0x80000000u : 0)); break;
        default: tail.push_back(char(rng() % 20)); break;
      }
    }
    tail.resize(tailLen);
    // Sometimes a frame hides in the tail: whole, or past the end, or with a bad checksum.
    if (rng() % 3 != 0) {
      std::string payload(1 + rng() % (rng() % 2 ? 40 : 3000), '\0');
      for (char& c : payload) c = char(rng() % 7);
      std::string hidden = frame(payload, rng() % 2 == 0);
      if (rng() % 4 == 0) hidden[4] ^= 1;
      size_t at = rng() % tail.size();
      tail.replace(at, std::min(hidden.size(), tail.size() - at), hidden);
      if (rng() % 5 == 0) tail.append(hidden.substr(0, std::min(hidden.size(), size_t(rng() % 9 + 8))));
    }
    std::string file = head;
    PutU32(file, uint32_t(tail.size() + 1 + rng() % 100));  // overruns the file
    PutU32(file, uint32_t(rng()));
    file += tail;
    const bool follows = exhaustiveFrameSearch(file, head.size() + 1);
    refused += follows;
    WriteBytes(path, file);
    std::vector<std::string> got;
    auto log = OpenCollecting(path, Immediate(), &got);
    if (follows) {
      ASSERT_FALSE(log.has_value());
      EXPECT_TRUE(log.error().Is(ErrCorrupt));
      EXPECT_NE(log.error().message().find("overruns the file but committed frames follow"),
                std::string::npos);
      EXPECT_EQ(ReadBytes(path), file);
    } else {
      ASSERT_OK(log);
      EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
      EXPECT_EQ(ReadBytes(path), head);
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(refused, 60);
  EXPECT_LT(refused, 240);
}

// A torn frame of the largest size: the search behind it reads 64 MiB of frame-like bytes,
// finishes (it used to take hours), recovers every committed batch and cuts the tail; the same
// tail with one committed frame near its end is refused.
TEST(Log, TornLargestFrameOpens) {
  TempDir dir;
  const std::string path = dir.File("log");
  std::string head;
  std::vector<std::string> want;
  for (int i = 0; i < 100; i++) {
    want.push_back("batch-" + std::to_string(i));
    head += frame(want.back());
  }
  std::string tail;
  tail.reserve(detail::maxFrame);
  static const char kDelta[] =
      "\x0c\x0dsensor-000042\x86\xf8\xb4\x9e\xb5\x33\x04\x40\x00\x00\x00\x00\x00\x60\x35"
      "\x40\x80\x01\x01\x02\x00\x00\x00";
  const std::string delta(kDelta, sizeof kDelta - 1);
  while (tail.size() + delta.size() < detail::maxFrame) tail += delta;
  tail.resize(detail::maxFrame - 1);
  std::string file = head;
  PutU32(file, detail::maxFrame);
  PutU32(file, 0xdeadbeef);
  file += tail;
  WriteBytes(path, file);
  {
    std::vector<std::string> got;
    auto log = OpenCollecting(path, Immediate(), &got);
    ASSERT_OK(log);
    EXPECT_EQ(got, want);
    ASSERT_OK((*log)->Close());
    EXPECT_EQ(vorn::testing::FileSize(path), int64_t(head.size()));
  }
  std::string hidden = frame(std::string(5000, 'h'));
  file.replace(file.size() - hidden.size() - 3, hidden.size(), hidden);
  WriteBytes(path, file);
  auto log = Open(path, Immediate(), nullptr);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "wal: corrupt frame: length at offset " +
                                       std::to_string(head.size()) +
                                       " overruns the file but committed frames follow");
}

// A tail of nothing but zero bytes after the last committed frame is space a power loss left
// unwritten: it is cut with one warning naming the file and the bytes cut. Zero bytes with
// anything but zeros after them are still read as frames.
TEST(Log, ZeroFilledTailIsCut) {
  const std::string base = frame("one") + frame("two", true) + frame("three");  // 35 bytes
  const std::vector<std::string> committed = {"one", "two", "three"};
  const std::string zeros4k(4096, '\0');
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> wantReplay;
    size_t wantSize;
    bool wantWarning;
  };
  std::vector<Case> cases = {
      {"eight zero bytes", base + std::string(8, '\0'), committed, base.size(), true},
      {"4 KiB of zeros", base + zeros4k, committed, base.size(), true},
      {"zeros not a multiple of eight", base + std::string(4099, '\0'), committed, base.size(), true},
      {"zeros after an unfinished batch", base + frame("x", true) + zeros4k, committed, base.size(),
       true},
      {"a file of zeros", zeros4k, {}, 0, true},
      {"zeros, then a committed frame", base + zeros4k + frame("four"),
       [&] {
         std::vector<std::string> v = committed;
         v.insert(v.end(), 512, "");
         v.push_back("four");
         return v;
       }(),
       base.size() + 4096 + 12, false},
      {"fewer than eight zero bytes", base + std::string(5, '\0'), committed, base.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("log");
    WriteBytes(path, c.file);
    std::vector<std::string> got;
    std::vector<std::string> warnings;
    Options opts;
    opts.Warn = [&](std::string_view line) { warnings.emplace_back(line); };
    auto log = OpenCollecting(path, opts, &got);
    ASSERT_OK(log);
    EXPECT_EQ(got, c.wantReplay);
    EXPECT_EQ(ReadBytes(path).size(), c.wantSize);
    if (c.wantWarning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], fmt::format("wal: {}: cut {} bytes at offset {}: nothing but zero "
                                         "bytes follows the last committed frame",
                                         path, c.file.size() - c.wantSize, c.wantSize));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    ASSERT_OK((*log)->AppendBatch({"next"}));
    ASSERT_OK((*log)->Close());
    EXPECT_EQ(ReadBytes(path), c.file.substr(0, c.wantSize) + frame("next"));
  }
  // Without a warning sink the tail is cut all the same.
  TempDir dir;
  const std::string path = dir.File("log");
  WriteBytes(path, base + zeros4k);
  std::vector<std::string> got;
  auto log = OpenCollecting(path, Immediate(), &got);
  ASSERT_OK(log);
  EXPECT_EQ(got, committed);
}

// Batches appended through the log in both modes, the file extended by 4 KiB of zeros as a
// power loss can leave it: every committed batch comes back and appending goes on.
TEST(Log, ReopensAfterZerosAppendedToTheFile) {
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "group commit" : "immediate");
    TempDir dir;
    const std::string path = dir.File("log");
    std::vector<std::string> want;
    {
      auto log = Open(path, grouped ? Grouped() : Immediate(), nullptr);
      ASSERT_OK(log);
      for (int i = 0; i < 50; i++) {
        std::string a = "batch-" + std::to_string(i), b = std::string(size_t(i) * 10, char('a' + i % 26));
        ASSERT_OK((*log)->AppendBatch({a, b}));
        want.push_back(a);
        want.push_back(b);
      }
      ASSERT_OK((*log)->Close());
    }
    const int64_t committedSize = vorn::testing::FileSize(path);
    vorn::testing::AppendBytes(path, std::string(4096, '\0'));
    std::vector<std::string> got;
    int warnings = 0;
    Options opts = grouped ? Grouped() : Immediate();
    opts.Warn = [&](std::string_view) { warnings++; };
    auto log = OpenCollecting(path, opts, &got);
    ASSERT_OK(log);
    EXPECT_EQ(got, want);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(vorn::testing::FileSize(path), committedSize);
    ASSERT_OK((*log)->AppendBatch({"after"}));
    ASSERT_OK((*log)->Close());
    got.clear();
    ASSERT_OK(OpenCollecting(path, Immediate(), &got));
    want.push_back("after");
    EXPECT_EQ(got, want);
  }
}

TEST(Log, AnyFlippedPayloadBitFailsWithItsFrameOffset) {
  const std::string base = frame("one") + frame("two", true) + frame("three");
  const size_t frameStart[] = {0, 11, 22};
  const size_t payloadLen[] = {3, 3, 5};
  TempDir dir;
  std::string path = dir.File("log");
  for (int f = 0; f < 3; f++) {
    for (size_t i = 0; i < payloadLen[f]; i++) {
      std::string file = base;
      file[frameStart[f] + 8 + i] ^= char(1 << (i % 8));
      WriteBytes(path, file);
      auto log = Open(path, Immediate(), nullptr);
      ASSERT_FALSE(log.has_value());
      EXPECT_EQ(log.error().message(), "wal: corrupt frame at offset " + std::to_string(frameStart[f]));
      EXPECT_EQ(ReadBytes(path), file);
    }
  }
}

TEST(Log, ReplayErrorIsReturnedUnchanged) {
  TempDir dir;
  std::string path = dir.File("log");
  const std::string file = frame("one") + frame("two") + frame("torn").substr(0, 6);
  WriteBytes(path, file);
  const Error stop = Error::Sentinel("test: stop replay");
  int calls = 0;
  auto log = Open(path, Immediate(), [&](std::string payload) {
    return ++calls == 2 && payload == "two" ? stop : Error();
  });
  ASSERT_FALSE(log.has_value());
  EXPECT_TRUE(log.error().Is(stop));
  EXPECT_EQ(log.error().message(), "test: stop replay");
  EXPECT_EQ(ReadBytes(path), file) << "the torn tail is not cut when the open fails";
}

TEST(Log, OpenFailureIsReturned) {
  auto log = Open("/nonexistent-dir/log", Immediate(), nullptr);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Errno(), ENOENT);
}

// A file in memory whose operations fail on demand and whose Sync can be held.
struct fakeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  int64_t pos = 0;
  std::vector<size_t> writeSizes;
  int syncs = 0;
  std::map<std::string, std::deque<Error>> faults;  // per operation, the next results
  size_t partialWrite = 0;  // bytes a failing write still puts into the file
  bool holdSync = false;
  int syncsHeld = 0;
  int passSyncs = 0;  // held syncs let through one by one while holdSync stays set

  Error next(const std::string& op) {
    auto& q = faults[op];
    if (q.empty()) return Error();
    Error e = q.front();
    q.pop_front();
    return e;
  }
  void waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    cv.wait(lk, pred);
  }
};

class fakeFile final : public detail::logFile {
 public:
  explicit fakeFile(std::shared_ptr<fakeState> s) : s_(std::move(s)) {}
  Error Close() override {
    std::lock_guard lk(s_->mu);
    return s_->next("close");
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lk(s_->mu);
    if (Error e = s_->next("seek"); !e.ok()) return e;
    s_->pos = whence == SEEK_SET ? offset : s_->pos + offset;
    return s_->pos;
  }
  Error Sync() override {
    std::unique_lock lk(s_->mu);
    if (s_->holdSync) {
      s_->syncsHeld++;
      s_->cv.notify_all();
      s_->cv.wait(lk, [&] { return !s_->holdSync || s_->passSyncs > 0; });
      if (s_->holdSync) s_->passSyncs--;
    }
    s_->syncs++;
    return s_->next("sync");
  }
  Error Truncate(int64_t size) override {
    std::lock_guard lk(s_->mu);
    if (Error e = s_->next("truncate"); !e.ok()) return e;
    s_->data.resize(size_t(size));
    return Error();
  }
  detail::WriteResult Write(std::string_view data) override {
    std::lock_guard lk(s_->mu);
    detail::WriteResult r;
    r.err = s_->next("write");
    r.n = r.err.ok() ? data.size() : std::min(s_->partialWrite, data.size());
    if (s_->data.size() < size_t(s_->pos) + r.n) s_->data.resize(size_t(s_->pos) + r.n);
    s_->data.replace(size_t(s_->pos), r.n, data.substr(0, r.n));
    s_->pos += int64_t(r.n);
    s_->writeSizes.push_back(r.n);
    return r;
  }

 private:
  std::shared_ptr<fakeState> s_;
};

std::unique_ptr<Log> openFake(const std::shared_ptr<fakeState>& st, Options opts) {
  auto log = detail::OpenWithFile(std::make_unique<fakeFile>(st), opts);
  EXPECT_OK(log);
  return log.has_value() ? std::move(*log) : nullptr;
}

// Appends that arrive while a flush is writing go out together with the next flush: one
// write and one fsync. Without the asynchronous flag they wait for it; with it they don't.
TEST(GroupCommit, AppendsDuringAFlushShareTheNextWriteAndSync) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto st = std::make_shared<fakeState>();
    st->holdSync = true;
    auto log = openFake(st, Grouped(async));
    std::thread first([&] { EXPECT_OK(log->AppendBatch({"first"})); });
    st->waitFor([&] { return st->syncsHeld == 1; });

    // Enough waiters that the group's wake-up must be passed on through several of them.
    constexpr int kWriters = 40;
    std::atomic<int> returned{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; i++) {
      writers.emplace_back([&, i] {
        std::string p = {'p', char('0' + i)};  // two bytes each
        EXPECT_OK(log->AppendBatch({p}));
        returned++;
      });
    }
    const size_t frameBytes = 8 + 2;
    while (detail::PendingBytes(*log) < kWriters * frameBytes) std::this_thread::yield();
    if (async) {
      for (auto& w : writers) w.join();
      EXPECT_EQ(returned.load(), kWriters) << "async appends return before their flush";
    } else {
      EXPECT_EQ(returned.load(), 0) << "no append may return before its fsync";
    }
    {
      std::lock_guard lk(st->mu);
      st->holdSync = false;
      st->cv.notify_all();
    }
    first.join();
    for (auto& w : writers) {
      if (w.joinable()) w.join();
    }
    ASSERT_OK(log->Flush());
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->writeSizes, (std::vector<size_t>{8 + 5, kWriters * frameBytes}));
    EXPECT_EQ(st->syncs, 2);
  }
}

// After a flush of many batches the flusher waits a little for as many again; a lone batch
// that follows is still written and synced, and so is every batch of a group that gathers.
TEST(GroupCommit, ALoneBatchAfterALargeGroupIsFlushed) {
  auto st = std::make_shared<fakeState>();
  st->holdSync = true;
  auto log = openFake(st, Grouped());
  std::thread first([&] { EXPECT_OK(log->AppendBatch({"first"})); });
  st->waitFor([&] { return st->syncsHeld == 1; });
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&, i] { EXPECT_OK(log->AppendBatch({std::string{'w', char('0' + i)}})); });
  }
  while (detail::PendingBytes(*log) < kWriters * size_t(8 + 2)) std::this_thread::yield();
  {
    std::lock_guard lk(st->mu);
    st->holdSync = false;
    st->cv.notify_all();
  }
  first.join();
  for (auto& w : writers) w.join();  // one flush of eight batches
  ASSERT_OK(log->AppendBatch({"lone"}));
  std::vector<std::thread> again;
  for (int i = 0; i < kWriters; i++) {
    again.emplace_back([&, i] { EXPECT_OK(log->AppendBatch({std::string{'a', char('0' + i)}})); });
  }
  for (auto& w : again) w.join();
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->data.size(), size_t(8 + 5) + size_t(2 * kWriters) * (8 + 2) + (8 + 4));
  EXPECT_NE(st->data.find("lone"), std::string::npos);
  EXPECT_EQ(st->syncs, int(st->writeSizes.size()));
}

// Large batches whose appenders wait go out after the small commits queued behind them,
// at most 512 KiB of them per flush beyond the first, and no later than every third flush
// while small commits keep coming.
TEST(GroupCommit, BulkBatchesYieldToSmallCommitsAndStillHaveTheirTurn) {
  auto appendLater = [](std::vector<std::thread>& threads, Log& log, std::string payload) {
    threads.emplace_back([&log, payload = std::move(payload)] { EXPECT_OK(log.AppendBatch({payload})); });
  };
  auto waitPending = [](Log& log, size_t bytes) {
    while (detail::PendingBytes(log) < bytes) std::this_thread::yield();
  };
  const std::string bulkA(200 << 10, 'a'), bulkB(400 << 10, 'b');
  // A log whose first flush ("first") is held in its fsync, with bulkA queued behind it.
  struct held {
    std::shared_ptr<fakeState> st = std::make_shared<fakeState>();
    std::unique_ptr<Log> log;
    std::vector<std::thread> threads;
  };
  auto holdFirst = [&](held& h) {
    h.st->holdSync = true;
    h.log = openFake(h.st, Grouped());
    appendLater(h.threads, *h.log, "first");
    h.st->waitFor([&] { return h.st->syncsHeld == 1; });
    appendLater(h.threads, *h.log, bulkA);
    waitPending(*h.log, bulkA.size() + 8);
  };
  {
    SCOPED_TRACE("byte bound");
    held h;
    holdFirst(h);
    auto& [st, log, threads] = h;
    appendLater(threads, *log, bulkB);
    waitPending(*log, bulkA.size() + bulkB.size() + 16);
    appendLater(threads, *log, "s1");
    waitPending(*log, bulkA.size() + bulkB.size() + 16 + 10);
    {
      std::lock_guard lk(st->mu);
      st->holdSync = false;
      st->cv.notify_all();
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->writeSizes, (std::vector<size_t>{8 + 5, 8 + 2, bulkA.size() + 8, bulkB.size() + 8}));
    EXPECT_EQ(st->syncs, 4);
    EXPECT_EQ(st->data, frame("first") + frame("s1") + frame(bulkA) + frame(bulkB));
  }
  {
    SCOPED_TRACE("turn");
    held h;
    holdFirst(h);
    auto& [st, log, threads] = h;
    // One small commit queued during each held fsync, while the bulk batch waits.
    for (int i = 1; i <= 3; i++) {
      appendLater(threads, *log, fmt::format("s{}", i));
      waitPending(*log, bulkA.size() + 8 + 10);
      std::unique_lock lk(st->mu);
      if (i == 3) {
        st->holdSync = false;
      } else {
        st->passSyncs = 1;
      }
      st->cv.notify_all();
      if (i < 3) st->cv.wait(lk, [&] { return st->syncsHeld == i + 1; });
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->writeSizes, (std::vector<size_t>{8 + 5, 8 + 2, 8 + 2, 8 + 2 + bulkA.size() + 8}));
    EXPECT_EQ(st->data, frame("first") + frame("s1") + frame("s2") + frame("s3") + frame(bulkA));
  }
}

// A bulk load's written buffers are not all kept for the next appenders: what the log keeps
// stays within 4 MiB however many large batches went through it.
TEST(GroupCommit, KeptBuffersAreBounded) {
  auto st = std::make_shared<fakeState>();
  auto log = openFake(st, Grouped());
  const std::string large(800 << 10, 'l');
  for (int i = 0; i < 80; i++) {
    ASSERT_OK(log->AppendBatch({large}));
    Batch b;
    b.Begin().append(large);
    ASSERT_OK(b.End());
    ASSERT_OK(log->AppendBatch(b));
  }
  const size_t kept = detail::SpareBytes(*log);
  EXPECT_LE(kept, size_t(4) << 20);
  EXPECT_GT(kept, 0u) << "written buffers are still reused";
}

TEST(Immediate, EveryBatchIsSyncedBeforeItsAppendReturnsEvenWhenAsync) {
  auto st = std::make_shared<fakeState>();
  auto log = openFake(st, Immediate());
  log->SetAsync(true);
  for (int i = 1; i <= 3; i++) {
    ASSERT_OK(log->AppendBatch({"x", "y"}));
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->syncs, i);
    EXPECT_EQ(st->writeSizes.size(), size_t(i)) << "one write per batch";
  }
  EXPECT_OK(log->Flush());
}

Error sysErr(int errnum, const char* op) { return Error::FromErrno(errnum, std::string(op) + " fake"); }

// Enqueue returns before its flush; Wait reports it, and batches queued behind a flush that is
// still running go out with the next one, in order. The frames of an enqueued batch are never
// taken back: a disk-full rejection of its flush, which an ordinary append would undo, leaves
// the log refusing every later append.
TEST(GroupCommit, EnqueuedBatchesWaitForTheirFlush) {
  auto enqueue = [](Log& log, std::string_view payload) {
    Batch b;
    b.Begin().append(payload);
    EXPECT_OK(b.End());
    return log.Enqueue(b);
  };
  {
    auto st = std::make_shared<fakeState>();
    st->holdSync = true;
    auto log = openFake(st, Grouped());
    ASSERT_OK_AND_ASSIGN(Pending first, enqueue(*log, "first"));
    st->waitFor([&] { return st->syncsHeld == 1; });  // its fsync has started, not ended
    ASSERT_OK_AND_ASSIGN(Pending second, enqueue(*log, "second"));
    {
      std::lock_guard lk(st->mu);
      EXPECT_EQ(st->syncs, 0);
      st->holdSync = false;
      st->cv.notify_all();
    }
    EXPECT_OK(second.Wait());
    EXPECT_OK(first.Wait());
    EXPECT_OK(first.Wait());
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->data, frame("first") + frame("second"));
  }
  {
    auto st = std::make_shared<fakeState>();
    st->faults = {{"write", {sysErr(ENOSPC, "write")}}};
    auto log = openFake(st, Grouped());
    ASSERT_OK_AND_ASSIGN(Pending p, enqueue(*log, "seen"));
    Error err = p.Wait();
    EXPECT_EQ(err.message(), "write fake: No space left on device");
    Error next = log->AppendBatch({"after"});
    EXPECT_TRUE(next.Is(err)) << next.message();
  }
}

// A failed write or fsync: a disk-full rejection is rolled back and the log stays usable;
// anything else (or a failed rollback) becomes the sticky error of every later append.
TEST(Faults, RollbackAndStickyRule) {
  const Error quota = Wrapf(sysErr(EDQUOT, "sync"), "quota: {}", sysErr(EDQUOT, "sync").message());
  struct Case {
    const char* name;
    bool group;
    std::map<std::string, std::deque<Error>> faults;
    bool rolledBack;
    std::string wantText;
  };
  const std::string enospc = "write fake: No space left on device";
  const std::string failedRollback = enospc + "\nwal: failed to roll back rejected write: ";
  std::vector<Case> cases;
  for (bool group : {false, true}) {
    std::vector<Case> modeCases = {
        {"write ENOSPC", group, {{"write", {sysErr(ENOSPC, "write")}}}, true, enospc},
        {"write EDQUOT", group, {{"write", {sysErr(EDQUOT, "write")}}}, true,
         "write fake: Disk quota exceeded"},
        {"wrapped EDQUOT from fsync", group, {{"sync", {quota}}}, true,
         "quota: sync fake: Disk quota exceeded"},
        {"rollback truncate fails", group,
         {{"write", {sysErr(ENOSPC, "write")}}, {"truncate", {sysErr(EIO, "truncate")}}}, false,
         failedRollback + "truncate fake: Input/output error"},
        {"rollback seek fails", group,
         {{"write", {sysErr(ENOSPC, "write")}}, {"seek", {Error(), sysErr(EIO, "seek")}}}, false,
         failedRollback + "seek fake: Input/output error"},
        {"rollback fsync fails", group,
         {{"write", {sysErr(ENOSPC, "write")}}, {"sync", {sysErr(EIO, "sync")}}}, false,
         failedRollback + "sync fake: Input/output error"},
        {"write EIO", group, {{"write", {sysErr(EIO, "write")}}}, false,
         "write fake: Input/output error"},
        {"fsync EIO", group, {{"sync", {sysErr(EIO, "sync")}}}, false,
         "sync fake: Input/output error"},
        {"offset unknown", group, {{"seek", {sysErr(EBADF, "seek")}}}, false,
         "seek fake: Bad file descriptor"},
    };
    cases.insert(cases.end(), modeCases.begin(), modeCases.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.group ? " (group commit)" : " (immediate)"));
    auto st = std::make_shared<fakeState>();
    st->partialWrite = 5;
    auto log = openFake(st, c.group ? Grouped() : Immediate());
    ASSERT_OK(log->AppendBatch({"before"}));
    const std::string before = frame("before");
    {
      std::lock_guard lk(st->mu);
      ASSERT_EQ(st->data, before);
      st->faults = c.faults;
    }
    Error err = log->AppendBatch({"rejected", "batch"});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.wantText);

    Error next = log->AppendBatch({"after"});
    if (c.rolledBack) {
      EXPECT_OK(next);
      std::lock_guard lk(st->mu);
      EXPECT_EQ(st->data, before + frame("after")) << "the rejected bytes were cut off";
      EXPECT_EQ(st->pos, int64_t(st->data.size()));
    } else {
      EXPECT_FALSE(next.ok());
      EXPECT_EQ(next.message(), c.wantText) << "the first failure stays the log's error";
      EXPECT_TRUE(next.Is(err));
      if (c.group) {
        EXPECT_EQ(log->Flush().message(), c.wantText);
      }
    }
    // Close still closes a failed log, and reports the failure that left it unusable.
    Error closed = log->Close();
    if (c.rolledBack) {
      EXPECT_OK(closed);
    } else {
      EXPECT_EQ(closed.message(), c.wantText);
    }
    EXPECT_TRUE(log->Close().Is(ErrClosed));
  }
}

// In a group that an asynchronous appender was already told about, a disk-full failure can
// not be taken back: it becomes sticky and every later append fails with it.
TEST(Faults, AsyncGroupFailureIsNeverRolledBack) {
  auto st = std::make_shared<fakeState>();
  st->partialWrite = 3;
  auto log = openFake(st, Grouped(/*async=*/true));
  {
    std::lock_guard lk(st->mu);
    st->faults["write"] = {sysErr(ENOSPC, "write")};
  }
  ASSERT_OK(log->AppendBatch({"accepted"})) << "async appends return once queued";
  Error flushed = log->Flush();
  // The flusher may have written the group before Flush ran; either way the error is sticky.
  EXPECT_EQ(flushed.Errno(), ENOSPC);
  Error later = log->AppendBatch({"later"});
  EXPECT_EQ(later.Errno(), ENOSPC);
  log->SetAsync(false);
  EXPECT_EQ(log->AppendBatch({"later"}).Errno(), ENOSPC);
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->data.size(), 3u) << "no rollback was attempted";
    EXPECT_EQ(st->writeSizes.size(), 1u) << "nothing was written after the failure";
  }
  EXPECT_EQ(log->Close().Errno(), ENOSPC) << "Close reports the frames that never arrived";
}

// Asynchronous appends acknowledged before Close, whose flush fails while Close waits for the
// flusher: Close returns that failure, joined with the file's close error when there is one.
TEST(Faults, CloseReportsAFailedFinalFlush) {
  for (bool closeFails : {false, true}) {
    SCOPED_TRACE(closeFails ? "close fails too" : "close succeeds");
    auto st = std::make_shared<fakeState>();
    Options opts = Grouped(/*async=*/true);
    opts.CommitInterval = std::chrono::hours(1);
    auto log = openFake(st, opts);
    {
      std::lock_guard lk(st->mu);
      st->holdSync = true;
    }
    ASSERT_OK(log->AppendBatch({"first"}));
    st->waitFor([&] { return st->syncsHeld == 1; });  // the flusher is inside the first fsync
    ASSERT_OK(log->AppendBatch({"second"})) << "queued for the flush after it";
    {
      std::lock_guard lk(st->mu);
      st->faults["write"] = {sysErr(EIO, "write")};
      if (closeFails) st->faults["close"] = {sysErr(EBADF, "close")};
    }
    Error closed;
    std::thread closer([&] { closed = log->Close(); });
    {
      std::lock_guard lk(st->mu);
      st->holdSync = false;
    }
    st->cv.notify_all();
    closer.join();
    EXPECT_EQ(closed.Errno(), EIO) << closed.message();
    if (closeFails) {
      EXPECT_EQ(closed.message(), "write fake: Input/output error\nclose fake: Bad file descriptor");
    } else {
      EXPECT_EQ(closed.message(), "write fake: Input/output error");
    }
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->data, frame("first")) << "the second batch never reached the file";
  }
}

}  // namespace
}  // namespace vorn::wal
