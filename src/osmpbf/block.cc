// Decoding of one PBF data block: the string table, the coordinate frame and the groups of
// plain nodes, dense nodes and ways.
//
// PrimitiveBlock (fields not listed are skipped):
//   1  stringtable      message: field 1 repeated bytes, index 0 first
//   2  primitivegroup   repeated message, kept in order
//   17 granularity      varint, nanodegrees per unit; absent or 0 means 100
//   19 lat_offset       varint read as two's-complement int64, nanodegrees; default 0
//   20 lon_offset       the same for longitudes
// PrimitiveGroup: 1 Node (repeated), 2 DenseNodes, 3 Way (repeated); 4, 5 and others skipped.
// Node:       1 id (zigzag), 2 keys, 3 vals (string indices), 8 lat, 9 lon (zigzag units)
// DenseNodes: 1 ids, 8 lats, 9 lons (zigzag deltas from 0), 10 keys_vals (per node key/value
//             index pairs closed by a single 0)
// Way:        1 id (plain varint), 2 keys, 3 vals, 8 refs (zigzag deltas from 0)
// Every list is accepted packed or unpacked. A coordinate is
// (offset + granularity * value) * 1e-9 degrees, the sum and product in wrapping int64.
#include "osmpbf/block.h"

#include "osmpbf/wire.h"

namespace vorn::osmpbf {
namespace {

const Error ErrDenseLengths = Error::Sentinel("osmpbf: dense column lengths disagree");
const Error ErrDanglingKey = Error::Sentinel("osmpbf: dangling key in keys_vals");
const Error ErrStringIndex = Error::Sentinel("osmpbf: string index out of table");

struct Frame {
  int64_t granularity = 100;
  int64_t latOffset = 0;
  int64_t lonOffset = 0;
  double coord(int64_t offset, int64_t v) const {
    // Wrapping arithmetic: a hostile block may overflow, which must not be undefined.
    uint64_t n = uint64_t(offset) + uint64_t(granularity) * uint64_t(v);
    return double(int64_t(n)) * 1e-9;
  }
};

// Adds one tag to the run of tags that starts at start, a repeated key taking the new value.
void putTag(std::vector<Tag>& tags, size_t start, std::string_view key, std::string_view val) {
  for (size_t i = start; i < tags.size(); i++) {
    if (tags[i].Key == key) {
      tags[i].Val = val;
      return;
    }
  }
  tags.push_back(Tag{key, val});
}

// Tags of a plain node or way: keys and vals paired up to the shorter list, pairs with an
// index outside the table dropped.
void tagsOf(const std::vector<std::string_view>& strtab, const std::vector<uint64_t>& keys,
            const std::vector<uint64_t>& vals, std::vector<Tag>& tags) {
  size_t start = tags.size();
  size_t n = keys.size() < vals.size() ? keys.size() : vals.size();
  for (size_t i = 0; i < n; i++) {
    if (keys[i] >= strtab.size() || vals[i] >= strtab.size()) continue;
    putTag(tags, start, strtab[size_t(keys[i])], strtab[size_t(vals[i])]);
  }
}

Error parseNode(std::string_view b, const Frame& f, BlockScratch& s, Block& out) {
  s.keys.clear();
  s.vals.clear();
  int64_t id = 0, lat = 0, lon = 0;
  RETURN_IF_ERROR(walkProto(b, [&](uint64_t field, int wire, uint64_t v, std::string_view p) {
    switch (field) {
      case 1: id = UnZigZag(v); break;
      case 2: appendPacked(s.keys, wire, v, p); break;
      case 3: appendPacked(s.vals, wire, v, p); break;
      case 8: lat = UnZigZag(v); break;
      case 9: lon = UnZigZag(v); break;
      default: break;
    }
    return Error();
  }));
  uint32_t start = uint32_t(out.tagStore.size());
  tagsOf(s.strings, s.keys, s.vals, out.tagStore);
  out.nodeTags.push_back({start, uint32_t(out.tagStore.size())});
  out.Nodes.push_back(Node{id, f.coord(f.latOffset, lat), f.coord(f.lonOffset, lon), {}});
  return Error();
}

Error parseDense(std::string_view b, const Frame& f, BlockScratch& s, Block& out) {
  s.ids.clear();
  s.lats.clear();
  s.lons.clear();
  s.keysVals.clear();
  RETURN_IF_ERROR(walkProto(b, [&](uint64_t field, int wire, uint64_t v, std::string_view p) {
    switch (field) {
      case 1: appendPackedS(s.ids, wire, v, p); break;
      case 8: appendPackedS(s.lats, wire, v, p); break;
      case 9: appendPackedS(s.lons, wire, v, p); break;
      case 10: appendPacked(s.keysVals, wire, v, p); break;
      default: break;
    }
    return Error();
  }));
  if (s.ids.size() != s.lats.size() || s.ids.size() != s.lons.size()) return ErrDenseLengths;
  uint64_t id = 0, lat = 0, lon = 0;
  size_t kv = 0;
  const size_t nstr = s.strings.size();
  for (size_t i = 0; i < s.ids.size(); i++) {
    id += uint64_t(s.ids[i]);
    lat += uint64_t(s.lats[i]);
    lon += uint64_t(s.lons[i]);
    size_t start = out.tagStore.size();
    while (kv < s.keysVals.size()) {
      uint64_t key = s.keysVals[kv];
      if (key == 0) {
        kv++;
        break;
      }
      if (kv + 1 >= s.keysVals.size()) return ErrDanglingKey;
      uint64_t val = s.keysVals[kv + 1];
      if (key >= nstr || val >= nstr) return ErrStringIndex;
      putTag(out.tagStore, start, s.strings[size_t(key)], s.strings[size_t(val)]);
      kv += 2;
    }
    out.nodeTags.push_back({uint32_t(start), uint32_t(out.tagStore.size())});
    out.Nodes.push_back(
        Node{int64_t(id), f.coord(f.latOffset, int64_t(lat)), f.coord(f.lonOffset, int64_t(lon)), {}});
  }
  return Error();
}

Error parseWay(std::string_view b, BlockScratch& s, Block& out) {
  s.keys.clear();
  s.vals.clear();
  s.refs.clear();
  int64_t id = 0;
  RETURN_IF_ERROR(walkProto(b, [&](uint64_t field, int wire, uint64_t v, std::string_view p) {
    switch (field) {
      case 1: id = int64_t(v); break;
      case 2: appendPacked(s.keys, wire, v, p); break;
      case 3: appendPacked(s.vals, wire, v, p); break;
      case 8: appendPackedS(s.refs, wire, v, p); break;
      default: break;
    }
    return Error();
  }));
  uint32_t tagStart = uint32_t(out.tagStore.size());
  tagsOf(s.strings, s.keys, s.vals, out.tagStore);
  out.wayTags.push_back({tagStart, uint32_t(out.tagStore.size())});
  uint32_t refStart = uint32_t(out.refStore.size());
  uint64_t ref = 0;
  for (int64_t d : s.refs) {
    ref += uint64_t(d);
    out.refStore.push_back(int64_t(ref));
  }
  out.wayRefs.push_back({refStart, uint32_t(out.refStore.size())});
  out.Ways.push_back(Way{id, {}, {}});
  return Error();
}

// Points the nodes' and ways' spans into the block's storage once it no longer grows.
void bindSpans(Block& out) {
  auto tags = [&](Block::Range r) {
    return std::span<const Tag>(out.tagStore.data() + r.begin, r.end - r.begin);
  };
  for (size_t i = 0; i < out.Nodes.size(); i++) out.Nodes[i].Tags = tags(out.nodeTags[i]);
  for (size_t i = 0; i < out.Ways.size(); i++) {
    out.Ways[i].Tags = tags(out.wayTags[i]);
    Block::Range r = out.wayRefs[i];
    out.Ways[i].Refs = std::span<const int64_t>(out.refStore.data() + r.begin, r.end - r.begin);
  }
}

}  // namespace

void Block::Clear() {
  Nodes.clear();
  Ways.clear();
  tagStore.clear();
  refStore.clear();
  nodeTags.clear();
  wayTags.clear();
  wayRefs.clear();
}

Error parsePrimitiveBlock(std::string_view raw, bool withWays, Block& out, BlockScratch& s) {
  out.Clear();
  s.strings.clear();
  s.groups.clear();
  Frame f;
  Error err = walkProto(raw, [&](uint64_t field, int, uint64_t v, std::string_view p) -> Error {
    switch (field) {
      case 1:
        return walkProto(p, [&](uint64_t sf, int, uint64_t, std::string_view str) {
          if (sf == 1) s.strings.push_back(str);
          return Error();
        });
      case 2: s.groups.push_back(p); break;
      case 17: f.granularity = int64_t(v); break;
      case 19: f.latOffset = int64_t(v); break;
      case 20: f.lonOffset = int64_t(v); break;
      default: break;
    }
    return Error();
  });
  if (err.ok() && f.granularity == 0) f.granularity = 100;
  for (size_t g = 0; err.ok() && g < s.groups.size(); g++) {
    err = walkProto(s.groups[g], [&](uint64_t field, int, uint64_t, std::string_view p) -> Error {
      switch (field) {
        case 1: return parseNode(p, f, s, out);
        case 2: return parseDense(p, f, s, out);
        case 3: return withWays ? parseWay(p, s, out) : Error();
        default: return Error();
      }
    });
  }
  if (!err.ok()) {
    out.Clear();
    return err;
  }
  bindSpans(out);
  return Error();
}

}  // namespace vorn::osmpbf
