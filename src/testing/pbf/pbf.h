// A small PBF encoder for the reader's tests and benchmarks: blocks of plain nodes, dense
// nodes and ways, raw and zlib blobs, frames and whole files, built on protozero's writer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <protozero/pbf_writer.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::osmpbf::testing {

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

  void DenseGroup(const std::vector<TNode>& nodes) {
    std::vector<int64_t> ids, lats, lons;
    std::vector<uint32_t> kv;
    int64_t pid = 0, plat = 0, plon = 0;
    bool anyTags = false;
    for (const TNode& n : nodes) anyTags = anyTags || !n.tags.empty();
    for (const TNode& n : nodes) {
      ids.push_back(n.id - pid), pid = n.id;
      lats.push_back(n.lat - plat), plat = n.lat;
      lons.push_back(n.lon - plon), plon = n.lon;
      for (const auto& [k, v] : n.tags) kv.push_back(Str(k)), kv.push_back(Str(v));
      if (anyTags) kv.push_back(0);
    }
    std::string dense;
    protozero::pbf_writer d(dense);
    d.add_packed_sint64(1, ids.begin(), ids.end());
    d.add_packed_sint64(8, lats.begin(), lats.end());
    d.add_packed_sint64(9, lons.begin(), lons.end());
    if (!kv.empty()) d.add_packed_uint32(10, kv.begin(), kv.end());
    std::string group;
    protozero::pbf_writer(group).add_message(2, dense);
    groups_.push_back(std::move(group));
  }

  void NodeGroup(const std::vector<TNode>& nodes) {
    std::string group;
    protozero::pbf_writer g(group);
    for (const TNode& n : nodes) {
      std::string msg;
      protozero::pbf_writer w(msg);
      w.add_sint64(1, n.id);
      addTags(w, n.tags);
      w.add_sint64(8, n.lat);
      w.add_sint64(9, n.lon);
      g.add_message(1, msg);
    }
    groups_.push_back(std::move(group));
  }

  void WayGroup(const std::vector<TWay>& ways) {
    std::string group;
    protozero::pbf_writer g(group);
    for (const TWay& way : ways) {
      std::string msg;
      protozero::pbf_writer w(msg);
      w.add_int64(1, way.id);
      addTags(w, way.tags);
      std::vector<int64_t> deltas;
      int64_t prev = 0;
      for (int64_t r : way.refs) deltas.push_back(r - prev), prev = r;
      w.add_packed_sint64(8, deltas.begin(), deltas.end());
      g.add_message(3, msg);
    }
    groups_.push_back(std::move(group));
  }

  // A group message encoded by the caller (fields 1 to 3 of PrimitiveGroup).
  void RawGroup(std::string group) { groups_.push_back(std::move(group)); }

  std::string Encode() const {
    std::string out;
    protozero::pbf_writer w(out);
    {
      protozero::pbf_writer st(w, 1);
      for (const std::string& s : strings_) st.add_bytes(1, s);
    }
    for (const std::string& g : groups_) w.add_message(2, g);
    if (granularity_ >= 0) w.add_int32(17, int32_t(granularity_));
    if (latOffset_ != 0) w.add_int64(19, latOffset_);
    if (lonOffset_ != 0) w.add_int64(20, lonOffset_);
    return out;
  }

 private:
  // The keys and vals lists (fields 2 and 3) of a plain node or way.
  void addTags(protozero::pbf_writer& w, const TagList& tags) {
    if (tags.empty()) return;
    std::vector<uint32_t> keys, vals;
    for (const auto& [k, v] : tags) keys.push_back(Str(k)), vals.push_back(Str(v));
    w.add_packed_uint32(2, keys.begin(), keys.end());
    w.add_packed_uint32(3, vals.begin(), vals.end());
  }

  std::vector<std::string> strings_;
  std::vector<std::string> groups_;
  int64_t granularity_ = -1;  // -1: not written
  int64_t latOffset_ = 0;
  int64_t lonOffset_ = 0;
};

inline std::string RawBlob(std::string_view payload) {
  std::string out;
  protozero::pbf_writer w(out);
  w.add_bytes(1, payload.data(), payload.size());
  return out;
}

inline std::string Deflate(std::string_view payload) {
  uLongf n = compressBound(uLong(payload.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(payload.data()),
            uLong(payload.size()), Z_DEFAULT_COMPRESSION);
  z.resize(n);
  return z;
}

inline std::string ZlibBlob(std::string_view payload) {
  std::string out;
  protozero::pbf_writer w(out);
  w.add_uint64(2, payload.size());
  w.add_bytes(3, Deflate(payload));
  return out;
}

// A frame from an encoded BlobHeader and Blob.
inline std::string FrameOf(std::string_view header, std::string_view blob) {
  std::string out;
  uint32_t n = uint32_t(header.size());
  out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
  out += header;
  out += blob;
  return out;
}

inline std::string BlobHeader(std::string_view type, uint64_t datasize) {
  std::string h;
  protozero::pbf_writer w(h);
  w.add_string(1, type.data(), type.size());
  w.add_int32(3, int32_t(datasize));
  return h;
}

inline std::string Frame(std::string_view type, std::string_view blob) {
  return FrameOf(BlobHeader(type, blob.size()), blob);
}

// A HeaderBlock naming the features every extract requires.
inline std::string HeaderFrame() {
  std::string hb;
  protozero::pbf_writer w(hb);
  w.add_string(4, "OsmSchema-V0.6");
  w.add_string(4, "DenseNodes");
  return Frame("OSMHeader", RawBlob(hb));
}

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
inline std::string DenseFile(int64_t n, int64_t perBlock, int64_t tagEvery, bool zlib) {
  std::string out = HeaderFrame();
  for (int64_t first = 1; first <= n; first += perBlock) {
    std::vector<TNode> nodes;
    for (int64_t id = first; id < first + perBlock && id <= n; id++) {
      TNode node{id, DenseLat(id), DenseLon(id), {}};
      if (tagEvery > 0 && id % tagEvery == 0) {
        node.tags = {{"amenity", "bench"}, {"name", "n" + std::to_string(id % 1000)}};
      }
      nodes.push_back(std::move(node));
    }
    BlockBuilder b;
    b.DenseGroup(nodes);
    std::string block = b.Encode();
    out += Frame("OSMData", zlib ? ZlibBlob(block) : RawBlob(block));
  }
  return out;
}

}  // namespace vorn::osmpbf::testing
