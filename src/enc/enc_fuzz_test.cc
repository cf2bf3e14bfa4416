// Decoders fed random and mutated columns: they never crash, never hand out more values
// than the limit, and never make an allocation the input's size cannot justify. The binary
// replaces operator new to watch the largest single allocation of each decode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "enc/enc.h"

namespace {
std::atomic<size_t> largestAllocation{0};

void* allocate(size_t n) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vorn::enc {
namespace {

constexpr size_t kLimit = 8192;
// Room any decode may take whatever its input: Zstandard contexts and small buffers.
constexpr size_t kFixedSlack = 4096;

class Fuzz : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20240601};

  std::string randomBytes(size_t maxLen) {
    std::string s(rng() % (maxLen + 1), '\0');
    for (char& c : s) c = char(rng());
    return s;
  }

  // Replaces the count at `at` (a valid uvarint) by a value of random magnitude.
  void replaceCount(std::string& s, size_t at) {
    if (at > s.size()) return;
    std::string_view rest = std::string_view(s).substr(at);
    uint64_t old;
    if (!GetUvarint(rest, &old)) return;
    std::string count;
    PutUvarint(count, rng() >> (rng() % 64));
    s = s.substr(0, at) + count + std::string(rest);
  }

  void mutate(std::string& s, size_t countAt) {
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 6) {
        case 5:
          replaceCount(s, countAt);
          break;
        case 0:  // flip a bit
          if (!s.empty()) s[rng() % s.size()] ^= char(1 << (rng() % 8));
          break;
        case 1:  // replace a byte, often with an extreme value
          if (!s.empty()) s[rng() % s.size()] = char(rng() % 2 ? 0xff : rng());
          break;
        case 2:  // cut the tail
          if (!s.empty()) s.resize(rng() % s.size());
          break;
        case 3:  // insert bytes
          s.insert(rng() % (s.size() + 1), randomBytes(4));
          break;
        case 4:  // a huge varint somewhere
          s.insert(rng() % (s.size() + 1), std::string("\xff\xff\xff\xff\x0f", 5));
          break;
      }
    }
  }

  // Decodes b with each coder and checks the bounds that make a decode safe.
  void decodeAll(const std::string& b) {
    const size_t s = b.size();
    std::vector<double> f;
    std::vector<int64_t> t;
    std::vector<std::string> str;

    largestAllocation = 0;
    if (DecodeF64(b, f, kLimit).ok()) {
      ASSERT_LE(f.size(), std::min(kLimit, 8 * s));
    }
    ASSERT_LE(largestAllocation.load(), 8 * std::min(kLimit, 8 * s) + kFixedSlack);

    largestAllocation = 0;
    if (DecodeF64Column(b, f, kLimit).ok()) {
      ASSERT_LE(f.size(), std::min(kLimit, 8 * s));
    } else {
      ASSERT_TRUE(f.empty());
    }
    ASSERT_LE(largestAllocation.load(), 8 * std::min(kLimit, 8 * s) + kFixedSlack);

    largestAllocation = 0;
    if (DecodeTS(b, t, kLimit).ok()) {
      ASSERT_LE(t.size(), std::min(kLimit, s));
    }
    ASSERT_LE(largestAllocation.load(), 8 * std::min(kLimit, s) + kFixedSlack);

    largestAllocation = 0;
    Error err = DecodeStr(b, str, kLimit);
    if (err.ok()) {
      ASSERT_LE(str.size(), kLimit);
    } else {
      ASSERT_TRUE(str.empty());
    }
    // Value slots for at most kLimit strings (vector growth may double them), the dictionary, and the decompressed list.
    ASSERT_LE(largestAllocation.load(), 64 * kLimit + 16 * s + 32768 * s + kFixedSlack);

    // The view decoder, into outputs reused from the previous input, agrees with the copies.
    largestAllocation = 0;
    Error viewErr = DecodeStrViews(b, views, viewBuf, kLimit);
    ASSERT_EQ(viewErr.message(), err.message());
    ASSERT_EQ(std::vector<std::string>(views.begin(), views.end()), str);
    ASSERT_LE(largestAllocation.load(), 32 * kLimit + 16 * s + 32768 * s + kFixedSlack);
  }
  std::vector<std::string_view> views;
  std::string viewBuf;
};

TEST_F(Fuzz, RandomBytes) {
  for (int i = 0; i < 20000; i++) {
    std::string b = randomBytes(48);
    if (!b.empty() && rng() % 2) b[0] = char(rng() % 3);  // plausible text and float modes
    decodeAll(b);
    if (HasFatalFailure()) return;
  }
}

TEST_F(Fuzz, MutatedColumns) {
  for (int i = 0; i < 6000; i++) {
    size_t n = 1 + rng() % 200;
    std::vector<double> f(n);
    std::vector<int64_t> t(n);
    std::vector<std::string> s(n);
    size_t distinct = 1 + rng() % (n + 1);
    for (size_t j = 0; j < n; j++) {
      f[j] = double(rng() % 1000) / 4;
      t[j] = 1700000000000 + int64_t(j * 1000 + rng() % 5);
      s[j] = "e" + std::to_string(rng() % distinct);
    }
    std::string cols[4];
    EncodeF64(f, cols[0]);
    EncodeTS(t, cols[1]);
    EncodeStr(std::span<const std::string>(s), cols[2]);
    EncodeF64Column(f, cols[3]);  // quarters: decimal integers after a mode byte
    for (std::string& b : cols) {
      mutate(b, &b == &cols[2] || &b == &cols[3] ? 1 : 0);
      decodeAll(b);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vorn::enc
