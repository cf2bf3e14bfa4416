// A forward-only reader of OpenStreetMap PBF extracts: one data block per call, its nodes
// and, on request, its ways. Only raw and zlib blobs are read; relations, metadata and the
// header's contents are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::osmpbf {

// "osmpbf: not an OSM PBF stream"; wrapped forms keep it as their cause.
extern const Error ErrNotPBF;
// The short read of a frame part that the stream promised ("unexpected EOF").
extern const Error ErrUnexpectedEOF;

// Bound of a blob's stored size and of a zlib blob's uncompressed size (64 MiB).
inline constexpr uint64_t kMaxBlobSize = 67108864;
// Bound of a frame's BlobHeader length.
inline constexpr uint32_t kMaxHeaderSize = 65536;

// The byte stream a Reader consumes. Read returns up to n bytes, 0 only at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
};

// A source over bytes the caller keeps alive.
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  std::string_view data_;
};

// A source over a file opened read-only.
class FileSource : public Source {
 public:
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  Result<size_t> Read(char* dst, size_t n) override;
  int64_t Size() const { return size_; }

 private:
  FileSource(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  int64_t size_;
};

// A tag's key and value, viewing the block's string table.
struct Tag {
  std::string_view Key;
  std::string_view Val;
};

struct Node {
  int64_t ID = 0;
  double Lat = 0;  // degrees
  double Lon = 0;
  std::span<const Tag> Tags;  // empty when the node has none; each key once
};

struct Way {
  int64_t ID = 0;
  std::span<const int64_t> Refs;  // node ids in the way's order
  std::span<const Tag> Tags;
};

// The decoded contents of one data block. The spans and the tag texts view storage of the
// block and of the reader that filled it: they stay valid until that reader's next call.
// Reusing one Block across calls keeps its buffers.
struct Block {
  std::vector<Node> Nodes;
  std::vector<Way> Ways;

  void Clear();

  // Storage the spans point into.
  std::vector<Tag> tagStore;
  std::vector<int64_t> refStore;
  struct Range {
    uint32_t begin, end;
  };
  std::vector<Range> nodeTags;  // per node: its run of tagStore
  std::vector<Range> wayTags;
  std::vector<Range> wayRefs;  // per way: its run of refStore
};

struct BlockScratch;

class Reader {
 public:
  explicit Reader(Source& src);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills out with the nodes of the next data block (ways are not decoded). Returns false
  // when the stream ended cleanly at a frame boundary.
  Result<bool> NextBlock(Block& out) { return next(out, false); }
  // The same with the block's ways decoded too.
  Result<bool> NextBlockFull(Block& out) { return next(out, true); }
  // Bytes consumed so far: length bytes, headers and stored blob bodies of whole parts read.
  int64_t BytesRead() const { return bytesRead_; }

 private:
  struct Inflater;
  Result<bool> next(Block& out, bool withWays);
  // Reads one frame; false at a clean end. type and payload view the reader's buffers.
  Result<bool> nextBlob(std::string_view& type, std::string_view& payload);
  Error readPart(char* dst, size_t n, std::string_view what);
  Result<std::string_view> inflate(std::string_view zlib, uint64_t rawSize);

  Source& src_;
  int64_t bytesRead_ = 0;
  bool sawHeader_ = false;
  std::string type_;
  std::unique_ptr<char[]> header_;
  std::unique_ptr<char[]> body_;
  size_t bodyCap_ = 0;
  std::unique_ptr<char[]> raw_;
  size_t rawCap_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<BlockScratch> scratch_;
};

}  // namespace vorn::osmpbf
