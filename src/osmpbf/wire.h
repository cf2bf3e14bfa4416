// The protocol-buffer field walker of the PBF reader and the decoding of its list fields.
//
// A message is a sequence of fields, each a key varint followed by its payload:
//   key     = field number << 3 | wire type   (base-128 varint, least significant group
//             first, at most 10 bytes, a 10th byte above 1 overflows; any field number,
//             0 included, is accepted)
//   wire 0  varint           payload: one varint
//   wire 1  fixed64          payload: 8 bytes (skipped)
//   wire 2  length-delimited payload: a length varint, then that many bytes
//   wire 5  fixed32          payload: 4 bytes (skipped)
//   wire 3, 4 (groups), 6, 7  refused
// A list field comes packed (one wire-2 field holding consecutive varints) or unpacked (one
// wire-0 field per element); zigzag-coded signed values map v to (v >> 1) ^ -(v & 1).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::osmpbf {

extern const Error ErrBadFieldKey;
extern const Error ErrBadVarint;
extern const Error ErrBadLength;
extern const Error ErrShortFixed64;
extern const Error ErrShortFixed32;

// Calls fn(field, wire, value, bytes) for each varint (wire 0, bytes empty) and
// length-delimited (wire 2, value 0) field of b, in order; fixed fields are skipped. An error
// of fn ends the walk with it.
template <class Fn>
Error walkProto(std::string_view b, Fn&& fn) {
  while (!b.empty()) {
    uint64_t key;
    if (!GetUvarint(b, &key)) return ErrBadFieldKey;
    uint64_t field = key >> 3;
    int wire = int(key & 7);
    switch (wire) {
      case 0: {
        uint64_t v;
        if (!GetUvarint(b, &v)) return ErrBadVarint;
        RETURN_IF_ERROR(fn(field, 0, v, std::string_view()));
        break;
      }
      case 2: {
        uint64_t n;
        if (!GetUvarint(b, &n) || n > b.size()) return ErrBadLength;
        std::string_view payload = b.substr(0, size_t(n));
        b.remove_prefix(size_t(n));
        RETURN_IF_ERROR(fn(field, 2, 0, payload));
        break;
      }
      case 1:
        if (b.size() < 8) return ErrShortFixed64;
        b.remove_prefix(8);
        break;
      case 5:
        if (b.size() < 4) return ErrShortFixed32;
        b.remove_prefix(4);
        break;
      default:
        return Errorf("osmpbf: unsupported wire type {}", wire);
    }
  }
  return Error();
}

// Appends one list field's unsigned values: the value itself for wire 0, else the varints of
// bytes up to its end or its first malformed varint.
inline void appendPacked(std::vector<uint64_t>& dst, int wire, uint64_t v, std::string_view b) {
  if (wire == 0) {
    dst.push_back(v);
    return;
  }
  uint64_t x;
  while (!b.empty() && GetUvarint(b, &x)) dst.push_back(x);
}

// The same, zigzag-decoded.
inline void appendPackedS(std::vector<int64_t>& dst, int wire, uint64_t v, std::string_view b) {
  if (wire == 0) {
    dst.push_back(UnZigZag(v));
    return;
  }
  uint64_t x;
  while (!b.empty() && GetUvarint(b, &x)) dst.push_back(UnZigZag(x));
}

}  // namespace vorn::osmpbf
