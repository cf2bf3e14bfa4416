// A small OpenStreetMap PBF encoder for tests and benchmarks of the reader and the imports:
// blocks of plain nodes, dense nodes and ways, raw and zlib blobs, frames and whole files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::testing::pbf {

using TagList = std::vector<std::pair<std::string, std::string>>;

struct TNode {
  int64_t id = 0;
  int64_t lat = 0;  // in granularity units
  int64_t lon = 0;
  TagList tags;
};

struct TWay {
  int64_t id = 0;
  std::vector<int64_t> refs;  // node ids, delta-coded when encoded
  TagList tags;
};

// One PrimitiveBlock: a string table filled as groups are added, then the groups.
class BlockBuilder {
 public:
  BlockBuilder() { strings_.push_back(""); }

  uint32_t Str(std::string_view s) {
    for (size_t i = 1; i < strings_.size(); i++)
      if (strings_[i] == s) return uint32_t(i);
    strings_.emplace_back(s);
    return uint32_t(strings_.size() - 1);
  }
  void Granularity(int64_t g) { granularity_ = g; }
  // Written as the plain varint of the two's-complement value, as the format stores them.
  void LatOffset(int64_t v) { latOffset_ = v; }
  void LonOffset(int64_t v) { lonOffset_ = v; }

  // A group of dense nodes, of plain nodes, of ways (refs delta-coded).
  void DenseGroup(const std::vector<TNode>& nodes);
  void NodeGroup(const std::vector<TNode>& nodes);
  void WayGroup(const std::vector<TWay>& ways);

  // A group message encoded by the caller (fields 1 to 3 of PrimitiveGroup).
  void RawGroup(std::string group) { groups_.push_back(std::move(group)); }

  std::string Encode() const;

 private:
  std::vector<std::string> strings_;
  std::vector<std::string> groups_;
  int64_t granularity_ = -1;  // -1: not written
  int64_t latOffset_ = 0;
  int64_t lonOffset_ = 0;
};

// A Blob holding the payload raw, its zlib form, and a Blob holding that form.
std::string RawBlob(std::string_view payload);
std::string Deflate(std::string_view payload);
std::string ZlibBlob(std::string_view payload);

// A frame from an encoded BlobHeader and Blob.
std::string FrameOf(std::string_view header, std::string_view blob);

// A BlobHeader of the type and data size, and a whole frame of a type and blob.
std::string BlobHeader(std::string_view type, uint64_t datasize);
std::string Frame(std::string_view type, std::string_view blob);

// A HeaderBlock naming the features every extract requires.
std::string HeaderFrame();

// Coordinates of DenseFile's node id, in units of 100 nanodegrees: scattered over about a
// tenth of a degree around a point, as the nodes of one extract's block are.
inline uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}
inline int64_t DenseLat(int64_t id) { return 500000000 + int64_t(Mix(uint64_t(id)) >> 44); }
inline int64_t DenseLon(int64_t id) { return 100000000 + int64_t(Mix(~uint64_t(id)) >> 44); }

// A file of n dense nodes in blocks of perBlock, every tagEvery-th node tagged (0: none),
// zlib-compressed when zlib is set; ids ascend from 1.
std::string DenseFile(int64_t n, int64_t perBlock, int64_t tagEvery, bool zlib);

}  // namespace vorn::testing::pbf
