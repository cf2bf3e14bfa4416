// Where the bytes of a data root's packs go, channel by channel: each block's entity runs,
// timestamps and values (its stored frame shared out in proportion to what each part
// compresses to on its own), the Bloom filters, the block indexes with the segments' headers
// and tails, and what the packs hold besides their channels (row records, entity lists, postings,
// directories, footers). It reads the segment layout written out in src/segment/writer.cc
// (versions 7 and 8; a segment of another version is counted as one lump of index bytes).
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "enc/enc.h"
#include "segment/segment.h"

namespace vorn::ilpbench {

struct channelBytes {
  int kind = 0;
  int64_t rows = 0, blocks = 0;
  double entities = 0, ts = 0, values = 0;  // shares of the stored frames
  // Float channels: the values' part if each block's values were stored as the decimal
  // integers they are (v * 10^k, the smallest k <= 6 that gives back every value exactly),
  // delta and zig-zag varint coded, then compressed; blocks that are not decimals, and blocks
  // already stored so (decimalBlocks of them), count as they are.
  double asDecimals = 0;
  int64_t decimalBlocks = 0;
  int64_t bloom = 0, index = 0;            // index: the rest of the segment (index, header, tail)
};

struct packBytes {
  std::map<uint32_t, channelBytes> chans;  // by channel id
  int64_t packs = 0, packOther = 0, segFiles = 0, total = 0;
  int64_t records = 0;  // of packOther: the packs' row records
  std::string err;
};

namespace detail {

// A version-8 float column that is stored as decimal integers (its mode byte).
inline bool storedDecimal(std::string_view values, uint8_t ver) {
  return ver >= 8 && !values.empty() && values[0] == 1;
}

// What a float block's values part would take as delta-coded decimal integers (see
// channelBytes::asDecimals); `stored` when they are not decimals of at most 6 places or
// already stored as decimals.
inline double asDecimalInts(std::string_view values, uint8_t ver, double stored) {
  std::vector<double> v;
  if (storedDecimal(values, ver)) return stored;
  const Error err = ver >= 8 ? enc::DecodeF64Column(values, v) : enc::DecodeF64(values, v);
  if (!err.ok() || v.empty()) return stored;
  double scale = 1;
  for (int k = 0; k <= 6; k++, scale *= 10) {
    bool exact = true;
    for (double x : v) {
      const double m = std::nearbyint(x * scale);
      if (!(std::fabs(m) < 9e15) || m / scale != x || std::signbit(x) != std::signbit(m)) {
        exact = false;
        break;
      }
    }
    if (!exact) continue;
    std::string ints, packed;
    int64_t prev = 0;
    for (double x : v) {
      const int64_t m = int64_t(std::nearbyint(x * scale));
      PutVarint(ints, m - prev);
      prev = m;
    }
    enc::ZstdCompress(ints, packed);
    return double(packed.size());
  }
  return stored;
}

// One block's entry of a version-7 or version-8 block index.
struct blockEntry {
  uint64_t offset = 0, length = 0, rawLen = 0, count = 0, bloom = 0;
};

inline bool skipBytes(std::string_view& in) {
  uint64_t n = 0;
  if (!GetUvarint(in, &n) || n > in.size()) return false;
  in.remove_prefix(n);
  return true;
}

// The entries of a version-7 or version-8 segment's block index (the same layout); false when
// the image is not one.
inline bool blockIndex(std::string_view img, std::vector<blockEntry>& out) {
  out.clear();
  if (img.size() < 20 || img.substr(0, 4) != "VOSG" || (uint8_t(img[4]) != 7 && uint8_t(img[4]) != 8)) return false;
  const uint64_t idxLen = LoadU32(img.data() + img.size() - 8);
  if (idxLen > img.size() - 12) return false;
  std::string_view in = img.substr(img.size() - 12 - idxLen, idxLen);
  uint64_t n = 0, u = 0;
  int64_t v = 0;
  if (!GetUvarint(in, &n)) return false;
  for (uint64_t i = 0; i < n; i++) {
    blockEntry e;
    if (!skipBytes(in) || !skipBytes(in) || !GetVarint(in, &v) || !GetVarint(in, &v) || !GetUvarint(in, &e.offset) ||
        !GetUvarint(in, &e.length) || !GetUvarint(in, &e.rawLen) || !GetUvarint(in, &e.count) || in.empty()) {
      return false;
    }
    in.remove_prefix(1);  // hasVal
    if (!GetVarint(in, &v) || !GetVarint(in, &v) || !GetUvarint(in, &u) || u > in.size()) return false;
    e.bloom = u;
    in.remove_prefix(u);
    if (e.offset + e.length > img.size()) return false;
    out.push_back(e);
  }
  return true;
}

// A block's body: uvarint rows, then three length-prefixed parts (entities, timestamps,
// values) and a CRC.
inline bool splitBody(std::string_view body, std::string_view parts[3]) {
  uint64_t n = 0;
  if (!GetUvarint(body, &n)) return false;
  for (int p = 0; p < 3; p++) {
    uint64_t len = 0;
    if (!GetUvarint(body, &len) || len > body.size()) return false;
    parts[p] = body.substr(0, len);
    body.remove_prefix(len);
  }
  return true;
}

inline bool addSegment(std::string_view img, channelBytes& c, std::string& err) {
  std::vector<blockEntry> idx;
  if (!blockIndex(img, idx)) {
    c.index += int64_t(img.size());
    return true;
  }
  std::string_view hdr = img.substr(5);  // table and channel uvarints, then the kind
  uint64_t skip = 0;
  if (GetUvarint(hdr, &skip) && GetUvarint(hdr, &skip) && !hdr.empty()) c.kind = uint8_t(hdr[0]);
  int64_t framed = 0;
  std::string body, alone;
  for (const blockEntry& e : idx) {
    body.clear();
    if (Error x = enc::ZstdDecompress(img.substr(e.offset, e.length), e.rawLen, body); !x.ok()) {
      err = x.message();
      return false;
    }
    std::string_view parts[3];
    if (!splitBody(body, parts)) {
      err = "a block body does not parse";
      return false;
    }
    double sizes[3], sum = 0;
    for (int p = 0; p < 3; p++) {
      alone.clear();
      enc::ZstdCompress(parts[p], alone);
      sizes[p] = double(alone.size());
      sum += sizes[p];
    }
    const double stored = double(e.length);
    c.entities += stored * sizes[0] / sum;
    c.ts += stored * sizes[1] / sum;
    c.values += stored * sizes[2] / sum;
    if (c.kind == int(record::KindF64)) {
      const uint8_t ver = uint8_t(img[4]);
      c.asDecimals += asDecimalInts(parts[2], ver, stored * sizes[2] / sum);
      if (storedDecimal(parts[2], ver)) c.decimalBlocks++;
    }
    c.bloom += int64_t(e.bloom);
    c.rows += int64_t(e.count);
    c.blocks++;
    framed += int64_t(e.length + e.bloom);
  }
  c.index += int64_t(img.size()) - framed;
  return true;
}

}  // namespace detail

// Every pack.seg (and stand-alone c<N>.seg) under root.
inline packBytes MeasurePackBytes(const std::string& root) {
  packBytes out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int64_t size = int64_t(it->file_size(ec));
    out.total += size;
    const std::string name = it->path().filename().string();
    if (name == "pack.seg") {
      auto p = segment::OpenPack(it->path().string());
      if (!p.has_value()) continue;  // replaced by a compaction meanwhile
      out.packs++;
      int64_t inChannels = 0;
      std::string scratch;
      for (uint32_t ch : (*p)->Channels()) {
        auto bytes = (*p)->ChannelBytes(ch, scratch);
        if (!bytes.has_value() || !bytes->has_value()) continue;
        auto raw = (*p)->ChannelRaw(ch);
        inChannels += raw.has_value() ? int64_t(raw->Data.size()) : int64_t((*bytes)->size());
        if (!detail::addSegment(**bytes, out.chans[ch], out.err)) return out;
      }
      out.packOther += size - inChannels;
      if (auto recs = (*p)->Records(); recs.has_value() && recs->has_value()) out.records += int64_t((*recs)->size()) + 4;
    } else if (name.size() > 5 && name[0] == 'c' && name.ends_with(".seg")) {
      auto r = segment::Reader::Open(it->path().string());
      if (!r.has_value()) continue;
      out.segFiles++;
      if (!detail::addSegment((*r)->image(), out.chans[(*r)->Meta().Channel], out.err)) return out;
    }
  }
  return out;
}

// One line per channel and one for the rest, in bytes per row of the table (rows).
inline void PrintPackBytes(const packBytes& b, int64_t rows, std::string_view indent) {
  if (!b.err.empty()) {
    fmt::print("{}bytes by part: {}\n", indent, b.err);
    return;
  }
  const double n = double(rows > 0 ? rows : 1);
  double channels = 0;
  for (const auto& [id, c] : b.chans) {
    const double sum = c.entities + c.ts + c.values + double(c.bloom + c.index);
    channels += sum;
    fmt::print("{}channel {} (kind {}) {:5.2f} B/row: entity runs {:4.2f}  timestamps {:4.2f}  values {:4.2f}  "
               "Bloom {:4.2f}  index {:4.2f}  ({} rows, {} blocks)\n",
               indent, id, c.kind, sum / n, c.entities / n, c.ts / n, c.values / n, double(c.bloom) / n,
               double(c.index) / n, c.rows, c.blocks);
    if (c.kind == int(record::KindF64)) {
      fmt::print("{}  {} of {} blocks stored as decimal integers; all its decimal blocks so: values {:4.2f} B/row "
                 "(the channel {:5.2f})\n",
                 indent, c.decimalBlocks, c.blocks, c.asDecimals / n, (sum - c.values + c.asDecimals) / n);
    }
  }
  fmt::print("{}packs besides their channels (row records {:4.2f}; entity lists, postings, directories {:4.2f}) "
             "{:4.2f} B/row in {} packs; other files (logs, catalogs) {:4.2f} B/row\n",
             indent, double(b.records) / n, double(b.packOther - b.records) / n, double(b.packOther) / n, b.packs,
             (double(b.total) - channels - double(b.packOther)) / n);
}

}  // namespace vorn::ilpbench
