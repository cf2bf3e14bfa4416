// Test-only builders of segment and pack images of every version the readers accept, written
// independently of the package's writers (own index, Bloom and tail code), with knobs to
// produce faulty files.
#pragma once

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"
#include "enc/enc.h"
#include "segment/segment.h"

namespace vorn::segment::testing {

// A Bloom filter built the way the format describes it: bit p mod (8 x length), stored in
// byte bit >> 3 under mask 1 << (bit & 7).
inline std::string BuildBloom(const std::set<std::string>& distinct) {
  // The size is a power of two from 256 to 65536 bits, with about ten bits per distinct value
  // until the cap. For 100 values the target is 1000, so it doubles 256, 512, 1024 and the filter
  // takes 128 bytes.
  size_t bits = 256;
  while (bits < 10 * distinct.size() && bits < 65536) bits *= 2;
  std::string f(bits / 8, '\0');
  for (const std::string& s : distinct) {
    uint64_t h1 = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h1 = (h1 ^ c) * 0x100000001b3ull;
    // Forcing the step odd makes the six probes of one value land on six different bits, since the
    // bit count is a power of two.
    uint64_t h2 = (h1 >> 33) | 1;
    for (uint64_t i = 0; i < 6; i++) {
      uint64_t bit = (h1 + i * h2) % bits;
      // Bit 13, for example, sets mask 32 in byte 1.
      f[bit >> 3] = char(uint8_t(f[bit >> 3]) | (1u << (bit & 7)));
    }
  }
  return f;
}

// With the defaults no knob takes effect, and each one can be set on its own.
struct SegmentOpts {
  // Must be positive, because the block loop advances by it.
  int blockRows = 8192;
  int64_t rawLenDelta = 0;    // v7+: declared rawLen off by this much
  bool badBodyCRC = false;    // v2+: the block CRC is wrong
  // One column (0 entities, 1 timestamps, 2 values; -1 none) holds this many values more than
  // the block's row count: copies of its last row.
  int extraColumn = -1;
  // Has no effect while extraColumn is -1.
  int extraValues = 0;
};

// Layout is header, blocks, index, optional index CRC, index length, closing magic. Entries are
// gathered separately because the block count precedes them in the index. Rows should arrive
// ordered by entity, as each entry takes its entity bounds from the first and last row.
inline std::string BuildSegment(uint8_t ver, Meta meta, const std::vector<Row>& rows,
                                SegmentOpts o = {}) {
  std::string header = "VOSG";
  header.push_back(char(ver));
  PutUvarint(header, meta.Table);
  PutUvarint(header, meta.Channel);
  header.push_back(char(meta.Kind));
  std::string out = header;
  std::string index;
  size_t nblocks = 0;
  std::string entries;
  // The last block may be short: 20000 rows at the default size give 8192, 8192 and 3616. With no
  // rows the loop is skipped and the index holds only a zero count.
  for (size_t start = 0; start < rows.size(); start += size_t(o.blockRows)) {
    size_t end = std::min(rows.size(), start + size_t(o.blockRows));
    std::vector<std::string> ents, strs;
    std::vector<int64_t> ts, ints;
    std::vector<double> floats;
    std::set<std::string> distinct;
    for (size_t i = start; i < end; i++) {
      ents.push_back(rows[i].Entity);
      ts.push_back(rows[i].TS);
      floats.push_back(rows[i].Val.F64);
      ints.push_back(rows[i].Val.I64);
      strs.push_back(rows[i].Val.Str);
      distinct.insert(rows[i].Val.Str);
    }
    // Copied before any extra values are appended, so that the index entry is computed from the
    // real rows only.
    const std::vector<std::string> entsInIndex = ents;
    const std::vector<int64_t> tsInIndex = ts;
    for (int k = 0; k < o.extraValues; k++) {
      if (o.extraColumn == 0) ents.push_back(ents.back());
      if (o.extraColumn == 1) ts.push_back(ts.back());
      // All three value vectors grow together, so the knob works whatever the kind; only the one
      // for meta.Kind is encoded.
      if (o.extraColumn == 2) {
        floats.push_back(floats.back());
        ints.push_back(ints.back());
        strs.push_back(strs.back());
      }
    }
    std::string body, col;
    // The declared count stays at the real row count even when a column is padded, which is what
    // creates the mismatch.
    PutUvarint(body, end - start);
    enc::EncodeStr(std::span<const std::string>(ents), col);
    PutUvarint(body, col.size());
    body += col;
    col.clear();
    enc::EncodeTS(ts, col);
    PutUvarint(body, col.size());
    body += col;
    col.clear();
    bool hasVal = false;
    int64_t lo = 0, hi = 0;
    if (meta.Kind == record::KindF64) {
      if (ver >= 8) {
        enc::EncodeF64Column(floats, col);
      } else {
        enc::EncodeF64(floats, col);
      }
      double flo = 0, fhi = 0;
      for (double v : floats) {
        // NaN is left out of the bounds. A block of nothing but NaN keeps hasVal false and writes
        // zero bounds.
        if (std::isnan(v)) continue;
        if (!hasVal || v < flo) flo = v;
        if (!hasVal || v > fhi) fhi = v;
        hasVal = true;
      }
      // Float bounds are stored as integer order keys, so both numeric kinds share the same two
      // index fields.
      if (hasVal) lo = F64OrderKey(flo), hi = F64OrderKey(fhi);
    } else if (meta.Kind == record::KindI64) {
      // Integer values go through the same codec as timestamps.
      enc::EncodeTS(ints, col);
      hasVal = true;
      lo = *std::min_element(ints.begin(), ints.end());
      hi = *std::max_element(ints.begin(), ints.end());
    } else {
      enc::EncodeStr(std::span<const std::string>(strs), col);
    }
    PutUvarint(body, col.size());
    body += col;
    // The checksum covers the row count and all three columns, and is appended before compression,
    // so from version 7 it sits inside the compressed data.
    if (ver >= 2) PutU32(body, Crc32c(body) ^ (o.badBodyCRC ? 1u : 0u));
    std::string stored = body;
    if (ver >= 7) {
      stored.clear();
      enc::ZstdCompress(body, stored);
    }
    PutUvarint(entries, entsInIndex.front().size());
    entries += entsInIndex.front();
    PutUvarint(entries, entsInIndex.back().size());
    entries += entsInIndex.back();
    PutVarint(entries, *std::min_element(tsInIndex.begin(), tsInIndex.end()));
    PutVarint(entries, *std::max_element(tsInIndex.begin(), tsInIndex.end()));
    // The offset counts from the start of the image, header included, so it must be taken before
    // the block is appended to out.
    PutUvarint(entries, out.size());
    PutUvarint(entries, stored.size());
    // The raw length includes the four CRC bytes at the end of the body.
    if (ver >= 7) PutUvarint(entries, uint64_t(int64_t(body.size()) + o.rawLenDelta));
    PutUvarint(entries, end - start);
    // Text kinds leave hasVal false, so they write a zero flag and two zero bounds.
    if (ver >= 5) {
      entries.push_back(hasVal ? 1 : 0);
      PutVarint(entries, lo);
      PutVarint(entries, hi);
    }
    if (ver >= 6) {
      std::string bloom;
      if (meta.Kind == record::KindString || meta.Kind == record::KindBytes)
        bloom = BuildBloom(distinct);
      // Numeric kinds still write a length of zero, keeping the entry layout the same for every
      // kind.
      PutUvarint(entries, bloom.size());
      entries += bloom;
    }
    out += stored;
    nblocks++;
  }
  PutUvarint(index, nblocks);
  index += entries;
  out += index;
  // Version 3 checksums the index alone; later ones run the CRC over the header first and then the
  // index, so a changed header is detected too.
  if (ver >= 3) PutU32(out, ver == 3 ? Crc32c(index) : Crc32cExtend(Crc32c(header), index.data(), index.size()));
  // This length leaves out the CRC before it.
  PutU32(out, uint32_t(index.size()));
  out += "VOSG";
  return out;
}

struct PackChannelSpec {
  uint32_t id = 0;
  Kind kind = record::KindF64;
  std::string image;  // the segment image
  std::vector<Posting> postings;
  int enc = -1;                          // v5 only: 0 or 1 (default 0)
  std::optional<uint64_t> rawLen;        // override the declared raw length
  // Makes the directory claim more bytes than were written, while later offsets still follow the
  // real sizes.
  uint64_t lengthExtra = 0;              // declared length beyond the stored bytes
};

// Postings must be sorted by (hash, block) and channels by id by the caller.
inline std::string BuildPack(uint8_t ver, uint32_t table, const std::vector<PackChannelSpec>& chans,
                             const std::vector<std::string>& entities) {
  std::string header = "VOPK";
  header.push_back(char(ver));
  PutUvarint(header, table);
  std::string out = header, dir, post, ents;
  PutUvarint(dir, chans.size());
  std::vector<const PackChannelSpec*> withPostings;
  for (const PackChannelSpec& c : chans) {
    // Version 4 always compresses, version 5 follows each channel's setting with -1 taken as 0,
    // and other versions store the image as is.
    int enc = ver == 4 ? 1 : ver == 5 ? std::max(c.enc, 0) : 0;
    std::string stored = c.image;
    if (enc == 1) {
      stored.clear();
      enc::ZstdCompress(c.image, stored);
    }
    PutUvarint(dir, c.id);
    dir.push_back(char(c.kind));
    PutUvarint(dir, out.size());
    PutUvarint(dir, stored.size() + c.lengthExtra);
    // Unless overridden, this is the size before compression, which equals the stored size for an
    // uncompressed image.
    if (ver >= 4) PutUvarint(dir, c.rawLen.value_or(enc == 1 ? c.image.size() : stored.size()));
    if (ver >= 5) PutUvarint(dir, uint64_t(enc));
    out += stored;
    // Pointers are kept rather than copies, which works because chans outlives this list.
    if (!c.postings.empty()) withPostings.push_back(&c);
  }
  PutUvarint(ents, entities.size());
  for (const std::string& e : entities) {
    PutUvarint(ents, e.size());
    ents += e;
  }
  PutUvarint(post, withPostings.size());
  for (const PackChannelSpec* c : withPostings) {
    PutUvarint(post, c->id);
    PutUvarint(post, c->postings.size());
    for (const Posting& p : c->postings) {
      PutU64(post, p.Hash);
      PutUvarint(post, p.Block);
    }
  }
  // Clearing drops even the channel count, so a version 2 image has no postings bytes at all. From
  // version 3 an empty section still holds a zero count.
  if (ver == 2) post.clear();
  // The CRC covers the header and the three trailing sections in file order, but not the channel
  // images.
  std::string covered = header + ents + post + dir;
  out += ents + post + dir;
  PutU32(out, Crc32c(covered));
  PutU32(out, uint32_t(ents.size()));
  // The tail gains a postings length from version 3, so its size depends on the version.
  if (ver >= 3) PutU32(out, uint32_t(post.size()));
  PutU32(out, uint32_t(dir.size()));
  out += "VOPK";
  return out;
}

}  // namespace vorn::segment::testing
