// Helpers shared by the segment package's tests: a temporary directory per test, realistic
// row sets, and whole-file read/write.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "segment/segment.h"

namespace vorn::segment::testing {

// Ties a directory's lifetime to the object: files under it exist only until the destructor runs,
// so readers of them must finish first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-segment-XXXXXX").string();
    // mkdtemp replaces the six X characters in tmpl itself, so path_ may be taken from it only
    // after this call.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Zero padding makes byte order follow numeric order, which the writer's entity check needs:
// dev-0002 sorts before dev-0010. This holds up to 9999, as dev-10000 sorts before dev-9999.
inline std::string EntityName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "dev-%04d", i);
  return buf;
}

// Rows sorted by (entity, ts): `entities` entities with `perEntity` rows each, ts stepping by
// 1000 from 1000, values made by kind.
inline std::vector<Row> MakeRows(Kind kind, int entities, int perEntity, uint64_t seed = 1) {
  std::vector<Row> rows;
  rows.reserve(size_t(entities) * size_t(perEntity));
  uint64_t x = seed;
  auto next = [&x] {
    // The sequence depends on the seed alone, wrapping modulo 2^64, so equal arguments give equal
    // rows.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  for (int e = 0; e < entities; e++) {
    double walk = 20.0 + e;
    for (int i = 0; i < perEntity; i++) {
      Row r{EntityName(e), 1000 + int64_t(i) * 1000, {}};
      switch (kind) {
        case record::KindF64:
          // The remainder 0 to 2000 becomes a step of -0.1 to 0.1; 1500 adds 0.05.
          walk += (double(next() % 2001) - 1000.0) / 10000.0;
          r.Val = Value::OfF64(walk);
          break;
        case record::KindI64:
          r.Val = Value::OfI64(int64_t(e) * 1000000 + i);
          break;
        case record::KindString:
          r.Val = Value::OfString("state-" + std::to_string(next() % 7));
          break;
        default:
          r.Val = Value::OfBytes("b" + std::to_string(next() % 5));
          break;
      }
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// A stand-alone segment image of rows.
inline std::string SegmentImage(Meta meta, const std::vector<Row>& rows, int blockRows,
                                bool indexed = false) {
  StringSink sink;
  Writer w(sink, meta, blockRows);
  w.SetIndexed(indexed);
  for (const Row& r : rows) EXPECT_TRUE(w.Append(r).ok());
  // Seal flushes the last partial block and writes the index, so the bytes are complete only
  // afterwards. Without rows it returns 0 and writes nothing.
  auto n = w.Seal();
  EXPECT_TRUE(n.has_value());
  if (n) {
    EXPECT_EQ(*n, sink.bytes().size());
  }
  return sink.bytes();
}

// If the scan fails, the expectation fails and the rows gathered so far are still returned.
inline std::vector<Row> AllRows(const Reader& r) {
  std::vector<Row> out;
  Error err = r.ScanAll([&](const Row& row) {
    out.push_back(row);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

}  // namespace vorn::segment::testing
