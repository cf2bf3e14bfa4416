// The PBF encoder of the tests: protozero's writer over the messages, zlib for blobs.
#include "testing/pbf/pbf.h"

#include <zlib.h>

#include <protozero/pbf_writer.hpp>

namespace vorn::testing::pbf {
namespace {

// The keys and vals lists (fields 2 and 3) of a plain node or way.
void addTags(BlockBuilder& b, protozero::pbf_writer& w, const TagList& tags) {
  if (tags.empty()) return;
  std::vector<uint32_t> keys, vals;
  // Entry i of keys belongs to entry i of vals. Both hold string table indices; Str reuses the
  // index of a string it has seen and appends a new one otherwise.
  for (const auto& [k, v] : tags) keys.push_back(b.Str(k)), vals.push_back(b.Str(v));
  w.add_packed_uint32(2, keys.begin(), keys.end());
  w.add_packed_uint32(3, vals.begin(), vals.end());
}

}  // namespace

void BlockBuilder::DenseGroup(const std::vector<TNode>& nodes) {
  std::vector<int64_t> ids, lats, lons;
  std::vector<uint32_t> kv;
  int64_t pid = 0, plat = 0, plon = 0;
  bool anyTags = false;
  // Once one node has tags, every node must end its run in kv with a 0, or a reader could not tell
  // whose tags are whose. An untagged node followed by one with a=b gives 0, 1, 2, 0 on a fresh
  // table. Str never returns 0, so the terminator cannot be mistaken for a key.
  for (const TNode& n : nodes) anyTags = anyTags || !n.tags.empty();
  for (const TNode& n : nodes) {
    // Each column stores the difference from the previous node, starting from 0: ids 100, 101, 105
    // become 100, 1, 4.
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

void BlockBuilder::NodeGroup(const std::vector<TNode>& nodes) {
  std::string group;
  protozero::pbf_writer g(group);
  for (const TNode& n : nodes) {
    std::string msg;
    protozero::pbf_writer w(msg);
    w.add_sint64(1, n.id);
    addTags(*this, w, n.tags);
    // Plain nodes carry absolute coordinates, unlike the running differences of DenseGroup.
    w.add_sint64(8, n.lat);
    w.add_sint64(9, n.lon);
    g.add_message(1, msg);
  }
  groups_.push_back(std::move(group));
}

void BlockBuilder::WayGroup(const std::vector<TWay>& ways) {
  std::string group;
  protozero::pbf_writer g(group);
  for (const TWay& way : ways) {
    std::string msg;
    protozero::pbf_writer w(msg);
    w.add_int64(1, way.id);
    addTags(*this, w, way.tags);
    std::vector<int64_t> deltas;
    int64_t prev = 0;
    // The base restarts at 0 for each way, so refs 10, 12, 11 become 10, 2, -1.
    for (int64_t r : way.refs) deltas.push_back(r - prev), prev = r;
    w.add_packed_sint64(8, deltas.begin(), deltas.end());
    g.add_message(3, msg);
  }
  groups_.push_back(std::move(group));
}

std::string BlockBuilder::Encode() const {
  std::string out;
  protozero::pbf_writer w(out);
  {
    // The nested writer fills in the table's length when it is destroyed, so its scope must close
    // before w takes another field.
    protozero::pbf_writer st(w, 1);
    for (const std::string& s : strings_) st.add_bytes(1, s);
  }
  for (const std::string& g : groups_) w.add_message(2, g);
  // A granularity of 0 is written, since only a negative value means absent; the offsets below are
  // left out when 0.
  if (granularity_ >= 0) w.add_int32(17, int32_t(granularity_));
  if (latOffset_ != 0) w.add_int64(19, latOffset_);
  if (lonOffset_ != 0) w.add_int64(20, lonOffset_);
  return out;
}

std::string RawBlob(std::string_view payload) {
  std::string out;
  protozero::pbf_writer w(out);
  w.add_bytes(1, payload.data(), payload.size());
  return out;
}

std::string Deflate(std::string_view payload) {
  // compressBound gives the worst-case size, so the buffer is large enough. compress2 then stores
  // the real length in n, and the string is cut to it.
  uLongf n = compressBound(uLong(payload.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(payload.data()),
            uLong(payload.size()), Z_DEFAULT_COMPRESSION);
  z.resize(n);
  return z;
}

std::string ZlibBlob(std::string_view payload) {
  std::string out;
  protozero::pbf_writer w(out);
  // This is the payload's size before compression, not the length of the compressed field that
  // follows.
  w.add_uint64(2, payload.size());
  w.add_bytes(3, Deflate(payload));
  return out;
}

std::string FrameOf(std::string_view header, std::string_view blob) {
  std::string out;
  uint32_t n = uint32_t(header.size());
  // The header's length comes first as four big-endian bytes: 300 becomes 0, 0, 1, 44. The blob's
  // length is not here but in the header, as its data size.
  out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
  out += header;
  out += blob;
  return out;
}

std::string BlobHeader(std::string_view type, uint64_t datasize) {
  std::string h;
  protozero::pbf_writer w(h);
  w.add_string(1, type.data(), type.size());
  w.add_int32(3, int32_t(datasize));
  return h;
}

std::string Frame(std::string_view type, std::string_view blob) {
  return FrameOf(BlobHeader(type, blob.size()), blob);
}

std::string HeaderFrame() {
  std::string hb;
  protozero::pbf_writer w(hb);
  w.add_string(4, "OsmSchema-V0.6");
  w.add_string(4, "DenseNodes");
  return Frame("OSMHeader", RawBlob(hb));
}

std::string DenseFile(int64_t n, int64_t perBlock, int64_t tagEvery, bool zlib) {
  std::string out = HeaderFrame();
  // perBlock must be positive for the loop to advance. With n = 5 and perBlock = 2 the blocks hold
  // ids 1-2, 3-4 and 5; n = 0 leaves just the header frame.
  for (int64_t first = 1; first <= n; first += perBlock) {
    std::vector<TNode> nodes;
    for (int64_t id = first; id < first + perBlock && id <= n; id++) {
      TNode node{id, DenseLat(id), DenseLon(id), {}};
      // Testing tagEvery first avoids a modulo by zero. Names repeat every 1000 ids: node 2005 is
      // named "n5".
      if (tagEvery > 0 && id % tagEvery == 0) {
        node.tags = {{"amenity", "bench"}, {"name", "n" + std::to_string(id % 1000)}};
      }
      nodes.push_back(std::move(node));
    }
    // String indices are local to a block, so each one needs a fresh builder.
    BlockBuilder b;
    b.DenseGroup(nodes);
    std::string block = b.Encode();
    out += Frame("OSMData", zlib ? ZlibBlob(block) : RawBlob(block));
  }
  return out;
}

}  // namespace vorn::testing::pbf
