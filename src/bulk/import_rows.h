// Internal to bulk: the rows an OpenStreetMap import writes. A batch of rows of one INSERT
// (columns added as tags bring new names), the column name of a tag key, the spatial row ids,
// and the on-disk cache of node positions the highway import looks vertices up in.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/str_hash.h"
#include "osmpbf/osmpbf.h"
#include "sql/sql.h"

namespace vorn::bulk {

// A batch is written once it holds this many rows.
inline constexpr size_t kImportBatchRows = 8192;

// The column name of a tag key: lower-cased, a-z 0-9 and "_" kept, "-", "." and ":" made "_",
// everything else dropped, underscores trimmed at both ends. Empty (the tag is dropped) for
// an empty result, vid, osm_id, pos, a name beginning "v_" or a digit.
std::string sanitizeCol(std::string_view key);
// The column a kept tag goes to: its sanitised name, except that the names a rows INSERT
// refuses (id, entity, ts) get the prefix "tag_".
std::string tagColumn(std::string_view sanitized);
// Whether a sanitised name is one of the tag columns kept without ALL TAGS.
bool tagAllowed(std::string_view sanitized);
// "%07x-%s": the top 26 bits of the geo cell, then the suffix; "fffffff" without a cell.
std::string spatialID(const int64_t* cell, std::string_view suffix);

// The rows of one pending INSERT. Every row is as long as the column list; a column new to
// the batch gives every buffered row a NULL cell.
class importBatch {
 public:
  importBatch(std::string table, std::vector<std::string> base, bool allTags);

  size_t rows() const { return ins_.IDs.size(); }
  // A new row of NULL cells with its id; returns its index.
  size_t addRow(std::string id);
  // The column's index, adding the column when it is new.
  size_t col(std::string_view name);
  void setInt(size_t row, size_t col, int64_t v);
  void setText(size_t row, size_t col, std::string_view v);
  // One node of the node import: osm_id, pos, the kept tags and, without ALL TAGS, the other
  // tags as one JSON object in "tags".
  void addNode(const osmpbf::Node& n);
  const sql::Insert& insert() const { return ins_; }
  // Back to the base columns and no rows; buffers are kept.
  void reset();

 private:
  bool allTags_;
  std::vector<std::string> base_;
  sql::Insert ins_;
  absl::flat_hash_map<std::string, size_t, StringHash, StringEq> colIdx_;
  std::vector<std::pair<std::string_view, std::string_view>> overflow_;  // scratch of addNode
  std::string scratch_;
};

// Node positions of a highway import on disk, in a temporary file that is unlinked at once
// (so it never outlives the import, whatever ends it). Records of 16 bytes in strictly
// ascending node id order: node id (int64 LE), geo cell (int64 LE); blocks of 4096 records
// (65536 bytes), block k at byte k * 65536, with the first id of every block kept in memory.
class cellCache {
 public:
  static vorn::Result<std::unique_ptr<cellCache>> Make();
  ~cellCache();
  cellCache(const cellCache&) = delete;
  cellCache& operator=(const cellCache&) = delete;

  // "sql: this pbf's node ids are not sorted — unsupported source" unless id is above the last.
  Error put(int64_t id, int64_t cell);
  // The cell of node id; found false when the cache does not hold it.
  Error get(int64_t id, int64_t& cell, bool& found);

 private:
  explicit cellCache(int fd) : fd_(fd) {}
  Error flush();

  int fd_;
  int64_t n_ = 0;
  int64_t lastID_ = 0;
  int64_t flushed_ = 0;  // records on disk
  std::vector<int64_t> idx_;
  std::string w_;       // the write buffer
  std::string window_;  // one block read back
};

inline const Error errUnsortedPBF = Error::Sentinel("sql: this pbf's node ids are not sorted — unsupported source");

}  // namespace vorn::bulk
