// The rows of OpenStreetMap imports: tag keys as column names, spatial row ids, the batch of
// one INSERT and the node position cache of the highway import.
#include "bulk/import_rows.h"

#include <absl/container/flat_hash_set.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "fsutil/fsutil.h"
#include "geo/geo.h"

namespace vorn::bulk {
namespace {

// Turns map nodes into rows of one pending INSERT and keeps node positions in a temporary file for
// lookup by id. addNode drives the row half: it adds a row, maps tag keys through sanitizeCol,
// tagAllowed and tagColumn, and has col widen the batch when a name is new. Rows are addressed by
// index because widening replaces their storage. The cache half needs put in strictly rising id
// order; get flushes pending records, picks one block from the in-memory index and searches it.
constexpr size_t kCacheBlock = 4096;  // records per block
constexpr size_t kRecord = 16;
constexpr size_t kWriteBuffer = size_t(1) << 20;

const absl::flat_hash_set<std::string_view>& allowList() {
  static const absl::flat_hash_set<std::string_view> names = {
      "name",     "name_en",  "name_tr",     "amenity",       "shop",          "tourism",     "leisure",
      "highway",  "railway",  "public_transport", "natural",  "place",         "historic",    "man_made",
      "office",   "craft",    "power",       "barrier",       "religion",      "operator",    "brand",
      "cuisine",  "opening_hours", "website", "phone",        "wikidata",      "addr_city",   "addr_street",
      "addr_housenumber", "addr_postcode", "ele"};
  return names;
}

}  // namespace

std::string sanitizeCol(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); i++) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Bytes that match no branch vanish one at a time, so both bytes of "Ä" go and "ÄRGER" gives
    // "rger".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(char(c));
    } else if (c == '-' || c == '.' || c == ':') {
      out.push_back('_');
    } else if (c == 0xC4 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xB0) {
      out.push_back('i');  // U+0130 lower-cases to i and a combining dot (dropped)
      i++;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');  // the Kelvin sign lower-cases to k
      i += 2;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('_');
  out = out.substr(b, e - b + 1);
  // The test comes after mapping and trimming, so "_vid" and "v:rev" are refused as well. out is
  // not empty here, which out[0] relies on.
  if (out == "vid" || out == "osm_id" || out == "pos" || out.starts_with("v_") || (out[0] >= '0' && out[0] <= '9')) {
    return {};
  }
  return out;
}

std::string tagColumn(std::string_view sanitized) {
  if (sanitized == "id" || sanitized == "entity" || sanitized == "ts") return fmt::format("tag_{}", sanitized);
  return std::string(sanitized);
}

bool tagAllowed(std::string_view sanitized) { return allowList().contains(sanitized); }

std::string spatialID(const int64_t* cell, std::string_view suffix) {
  if (cell == nullptr) return fmt::format("fffffff-{}", suffix);
  // The unsigned cast keeps the shift from copying a sign bit, and at most 28 bits remain, so the
  // prefix is seven hex digits: a cell of 1 << 36 with suffix "n7" gives "0000001-n7".
  return fmt::format("{:07x}-{}", uint64_t(*cell) >> 36, suffix);
}

// ---- importBatch ----

importBatch::importBatch(std::string table, std::vector<std::string> base, bool allTags)
    : allTags_(allTags), base_(std::move(base)) {
  ins_.Table = std::move(table);
  reset();
}

void importBatch::reset() {
  ins_.Cols = base_;
  ins_.Rows = sql::LitRows(base_.size());
  ins_.IDs.clear();
  colIdx_.clear();
  // Base column i keeps index i, which addNode counts on when it writes columns 0 and 1 without a
  // lookup.
  for (size_t i = 0; i < base_.size(); i++) colIdx_.emplace(base_[i], i);
}

size_t importBatch::addRow(std::string id) {
  ins_.Rows.AppendRow();
  ins_.IDs.push_back(std::move(id));
  return ins_.IDs.size() - 1;
}

size_t importBatch::col(std::string_view name) {
  if (auto it = colIdx_.find(name); it != colIdx_.end()) return it->second;
  const size_t w = ins_.Cols.size();
  ins_.Cols.emplace_back(name);
  colIdx_.emplace(std::string(name), w);
  // Every buffered row grows by one NULL cell.
  const size_t n = rows();
  // Cells lie row after row, so a wider row moves them: with w = 2, row 2 column 1 goes from cell
  // 5 to cell 7. The last cell of each row stays as AppendRow made it.
  sql::LitRows wider(w + 1);
  wider.Reserve(n);
  std::vector<sql::Lit>& old = ins_.Rows.MutableCells();
  for (size_t r = 0; r < n; r++) {
    std::span<sql::Lit> row = wider.AppendRow();
    for (size_t c = 0; c < w; c++) row[c] = std::move(old[r * w + c]);
  }
  ins_.Rows = std::move(wider);
  return w;
}

void importBatch::setInt(size_t row, size_t c, int64_t v) {
  sql::Lit& l = ins_.Rows[row][c];
  l.Kind = sql::litNum;
  l.I = v;
  l.F = double(v);
  l.IsInt = true;
}

void importBatch::setText(size_t row, size_t c, std::string_view v) {
  sql::Lit& l = ins_.Rows[row][c];
  l.Kind = sql::litStr;
  l.S.assign(v);
}

void importBatch::addNode(const osmpbf::Node& n) {
  auto cell = geo::Encode(n.Lat, n.Lon);
  const size_t r = addRow(spatialID(cell.has_value() ? &*cell : nullptr, fmt::format("n{}", n.ID)));
  setInt(r, 0, n.ID);
  scratch_.clear();
  fmt::format_to(std::back_inserter(scratch_), "{:.7f},{:.7f}", n.Lat, n.Lon);
  setText(r, 1, scratch_);
  overflow_.clear();
  for (const osmpbf::Tag& t : n.Tags) {
    std::string name = sanitizeCol(t.Key);
    // A key that sanitises to nothing is lost here and does not reach "tags" either.
    if (name.empty()) continue;
    if (!allTags_ && !tagAllowed(name)) {
      // The original key is kept, not the sanitised one, so "name:de" keeps its spelling in the
      // JSON. The entries are views, not copies, and are good only while n is.
      overflow_.emplace_back(t.Key, t.Val);
      continue;
    }
    // Two keys can share a column, as "name:en" and "name_en" do; the later tag overwrites the
    // earlier. col may rebuild the rows, which is why r is an index.
    setText(r, col(tagColumn(name)), t.Val);
  }
  if (overflow_.empty()) return;
  std::sort(overflow_.begin(), overflow_.end());
  JSONWriter w(0);
  w.BeginObject();
  for (const auto& [k, v] : overflow_) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  setText(r, col("tags"), w.str());
}

// ---- cellCache ----

vorn::Result<std::unique_ptr<cellCache>> cellCache::Make() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string path = (tmp / "vorn-import-cells-XXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, fmt::format("create {}", path));
  ::unlink(path.c_str());
  auto c = std::unique_ptr<cellCache>(new cellCache(fd));
  c->w_.reserve(kWriteBuffer);
  return c;
}

cellCache::~cellCache() { ::close(fd_); }

Error cellCache::put(int64_t id, int64_t cell) {
  // The n_ test lets the first id be any value, zero and negative included. Order matters because
  // get runs binary searches over blocks and records.
  if (n_ > 0 && id <= lastID_) return errUnsortedPBF;
  lastID_ = id;
  if (size_t(n_) % kCacheBlock == 0) idx_.push_back(id);
  char rec[kRecord];
  StoreU64(rec, uint64_t(id));
  StoreU64(rec + 8, uint64_t(cell));
  w_.append(rec, kRecord);
  n_++;
  if (w_.size() >= kWriteBuffer) return flush();
  return {};
}

Error cellCache::flush() {
  if (w_.empty()) return {};
  // Appends at the descriptor's own offset, which the pread in get does not move.
  RETURN_IF_ERROR(fsutil::WriteAll(fd_, w_, "import cell cache"));
  flushed_ += int64_t(w_.size() / kRecord);
  w_.clear();
  return {};
}

Error cellCache::get(int64_t id, int64_t& cell, bool& found) {
  found = false;
  // Records still in the write buffer are written first, so nodes stored after the first
  // lookup are found too.
  RETURN_IF_ERROR(flush());
  // The block to search is the last one whose first id is not above id. With ids 3, 6, 9, ... the
  // blocks start at 3, 12291, ...; for 12288 the bound is entry 1, so b is 0.
  auto it = std::upper_bound(idx_.begin(), idx_.end(), id);
  if (it == idx_.begin()) return {};
  const size_t b = size_t(it - idx_.begin()) - 1;
  // The last block may be short: with 200000 records, block 48 holds 200000 - 196608 = 3392.
  const size_t count = std::min<size_t>(size_t(n_) - b * kCacheBlock, kCacheBlock);
  window_.resize(count * kRecord);
  size_t got = 0;
  while (got < window_.size()) {
    ssize_t r = ::pread(fd_, window_.data() + got, window_.size() - got, off_t(b * kCacheBlock * kRecord + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno(errno, "read import cell cache");
    if (r == 0) return Error::New("read import cell cache: unexpected end of file");
    got += size_t(r);
  }
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (int64_t(LoadU64(window_.data() + mid * kRecord)) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < count && int64_t(LoadU64(window_.data() + lo * kRecord)) == id) {
    cell = int64_t(LoadU64(window_.data() + lo * kRecord + 8));
    found = true;
  }
  return {};
}

}  // namespace vorn::bulk
