// Binary record of a RowDelta: the encoder and the bounds-checked decoder.
//
// One record, fields in this order, no padding (uvarint = unsigned LEB128; varint = zig-zag
// LEB128, (v << 1) ^ (v >> 63) as a uvarint):
//
//   uvarint  table            Table (the decoder keeps the low 32 bits)
//   byte     flags            bit 0 (flagTombstone, 1) = Tombstone; bits 1..7 zero
//   uvarint  entity length    n
//   n bytes  entity
//   varint   ts               Unix milliseconds
//   uvarint  channel count    c
//   c times:
//     uvarint  id             channel id (low 32 bits)
//     byte     kind           0 F64, 1 String, 2 I64, 3 Bytes
//     value    by kind:       F64: 8 bytes, IEEE 754 bits little-endian
//                             I64: varint
//                             String, Bytes: uvarint length m, then m bytes
//                             any other kind: nothing (such a record does not decode)
//
// Example: the tombstone of entity "a" in table 5 at ts 1 is 05 01 01 61 02 00.
// The record has no length, version or checksum: the write-ahead-log frame carries those.
#include "record/record.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn::record {

const Error ErrTruncated = Error::Sentinel("record: truncated payload");

namespace {

constexpr uint8_t flagTombstone = 1;
// The smallest encoded channel: a one-byte id, the kind byte and a one-byte value.
constexpr size_t kMinChannelBytes = 3;

const Error errUnknownKind = Error::Sentinel("record: unknown value kind");

// Byte length of the unsigned LEB128 form of v: one byte per started group of 7 bits.
inline size_t uvarintLen(uint64_t v) { return (size_t(std::bit_width(v | 1)) * 9 + 64) / 64; }

inline char* putUvarint(char* p, uint64_t v) {
  if (v < 0x80) {
    *p = char(v);
    return p + 1;
  }
  return p + EncodeUvarint(p, v);
}

size_t valueSize(const Value& v) {
  switch (v.Kind) {
    case KindF64:
      return 8;
    case KindI64:
      return uvarintLen(ZigZag(v.I64));
    case KindString:
    case KindBytes:
      return uvarintLen(v.Str.size()) + v.Str.size();
  }
  return 0;
}

size_t encodedSize(const RowDelta& d) {
  size_t n = uvarintLen(d.Table) + 1 + uvarintLen(d.Entity.size()) + d.Entity.size() +
             uvarintLen(ZigZag(d.TS)) + uvarintLen(d.Channels.size());
  for (const Channel& c : d.Channels) n += uvarintLen(c.ID) + 1 + valueSize(c.Val);
  return n;
}

// Copies n bytes; short texts (entities, tags) take two overlapping word moves instead of a
// call into the library's memcpy.
inline void copyBytes(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a = LoadU64(src), b = LoadU64(src + n - 8);
    StoreU64(dst, a);
    StoreU64(dst + n - 8, b);
  } else if (n < 8) {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

char* putBytes(char* p, const std::string& s) {
  p = putUvarint(p, s.size());
  copyBytes(p, s.data(), s.size());
  return p + s.size();
}

// Sequential reader with a sticky error: once a read fails every later read yields zero and
// leaves the position alone, and the first error is the one reported.
class reader {
 public:
  explicit reader(std::string_view b) : p_(b.data()), end_(b.data() + b.size()) {}

  bool ok() const { return err_.ok(); }
  const Error& err() const { return err_; }
  size_t left() const { return size_t(end_ - p_); }
  void fail(const Error& e) {
    if (err_.ok()) err_ = e;
    p_ = end_ = nullptr;  // every later read sees an empty input
  }

  uint64_t uvarint() {
    // Ids, lengths and counts mostly take one or two bytes.
    if (left() >= 2) {
      uint64_t b0 = uint8_t(p_[0]);
      if (b0 < 0x80) {
        p_ += 1;
        return b0;
      }
      uint64_t b1 = uint8_t(p_[1]);
      if (b1 < 0x80) {
        p_ += 2;
        return (b0 & 0x7f) | (b1 << 7);
      }
    }
    return uvarintSlow();
  }
  int64_t varint() { return UnZigZag(uvarint()); }
  uint8_t byte() {
    if (p_ == end_) return failZero();
    return uint8_t(*p_++);
  }
  uint64_t fixed64() {
    if (left() < 8) return failZero();
    uint64_t v = LoadU64(p_);
    p_ += 8;
    return v;
  }
  // A length-prefixed string into dst; the length is checked against what is left first.
  [[gnu::always_inline]] void bytes(std::string& dst) {
    uint64_t n = uvarint();
    if (n > left()) {
      failZero();
      return;
    }
    const char* src = p_;
    const size_t len = size_t(n);
    // The callback's size argument is not used: g++ 12's library may pass the capacity there.
    dst.resize_and_overwrite(len, [src, len](char* d, size_t) {
      copyBytes(d, src, len);
      return len;
    });
    p_ += n;
  }

 private:
  uint8_t failZero() {
    fail(ErrTruncated);
    return 0;
  }
  uint64_t uvarintSlow() {
    std::string_view in(p_, left());
    uint64_t v = 0;
    if (!GetUvarint(in, &v)) return failZero();
    p_ = in.data();
    return v;
  }

  const char* p_;
  const char* end_;
  Error err_;
};

[[gnu::always_inline]] inline void readValue(reader& r, Value& v) {
  uint8_t kind = r.byte();
  if (!r.ok()) return;
  switch (kind) {
    case KindF64:
      v.Kind = KindF64;
      v.F64 = std::bit_cast<double>(r.fixed64());
      v.I64 = 0;
      v.Str.clear();
      return;
    case KindString:
    case KindBytes:
      v.Kind = Kind(kind);
      v.F64 = 0;
      v.I64 = 0;
      r.bytes(v.Str);
      return;
    case KindI64:
      v.Kind = KindI64;
      v.F64 = 0;
      v.I64 = r.varint();
      v.Str.clear();
      return;
    default:
      r.fail(errUnknownKind);
  }
}

}  // namespace

void RowDelta::AppendTo(std::string& dst) const {
  const size_t old = dst.size();
  const size_t n = encodedSize(*this);
  dst.resize_and_overwrite(old + n, [&](char* buf, size_t) {
    char* p = buf + old;
    p = putUvarint(p, Table);
    *p++ = char(Tombstone ? flagTombstone : 0);
    p = putBytes(p, Entity);
    p = putUvarint(p, ZigZag(TS));
    p = putUvarint(p, Channels.size());
    for (const Channel& c : Channels) {
      p = putUvarint(p, c.ID);
      *p++ = char(c.Val.Kind);
      switch (c.Val.Kind) {
        case KindF64:
          StoreU64(p, std::bit_cast<uint64_t>(c.Val.F64));
          p += 8;
          break;
        case KindI64:
          p = putUvarint(p, ZigZag(c.Val.I64));
          break;
        case KindString:
        case KindBytes:
          p = putBytes(p, c.Val.Str);
          break;
      }
    }
    return old + n;
  });
}

Error DecodeInto(std::string_view b, RowDelta& out) {
  reader r(b);
  out.Table = uint32_t(r.uvarint());
  uint8_t flags = r.byte();
  if (r.ok() && (flags & ~flagTombstone) != 0) {
    return Errorf("record: unknown flags {:#x}", flags);
  }
  out.Tombstone = (flags & flagTombstone) != 0;
  r.bytes(out.Entity);
  out.TS = r.varint();

  uint64_t count = r.uvarint();
  if (r.ok() && count > r.left()) r.fail(ErrTruncated);
  if (!r.ok()) count = 0;
  // Every channel that decodes takes at least kMinChannelBytes, so at most one more than
  // left / kMinChannelBytes channels are ever started: reserving by that bound keeps a hostile
  // count from reserving beyond what the input holds (a valid count is reserved exactly).
  size_t room = std::min<uint64_t>(count, r.left() / kMinChannelBytes + 1);
  if (out.Channels.capacity() < room) out.Channels.reserve(room);
  size_t used = 0;
  for (uint64_t i = 0; i < count && r.ok(); i++) {
    if (used == out.Channels.size()) out.Channels.emplace_back();
    Channel& c = out.Channels[used++];
    c.ID = uint32_t(r.uvarint());
    readValue(r, c.Val);
  }
  out.Channels.resize(used);
  if (!r.ok()) return r.err();
  if (r.left() > 0) return Errorf("record: {} trailing bytes", r.left());
  return Error();
}

Result<RowDelta> Decode(std::string_view b) {
  Result<RowDelta> d(std::in_place);  // decoded in place: no move of the delta afterwards
  if (Error err = DecodeInto(b, *d); !err.ok()) return err;
  return d;
}

}  // namespace vorn::record
