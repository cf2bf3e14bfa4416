// Value probes of text channels: IndexProbe through postings decodes exactly the blocks that
// carry the value and through Bloom filters exactly those whose filter may hold it (both
// counted), agrees with a plain scan, merges memtables, older layouts and compressed channels
// and applies tombstones; StrEqCandidates and StrEqPrune with their counts.
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;
constexpr uint32_t kPosted = 2;  // written with postings
constexpr uint32_t kBloom = 3;   // the same values without postings
constexpr uint32_t kNum = 4;     // floats

std::shared_ptr<schemaSource> schema(bool isMutable) {
  auto s = std::make_shared<schemaSource>();
  s->Set(kT, isMutable, {{kPosted, record::KindString}, {kBloom, record::KindString}, {kNum, record::KindF64}},
         0, {kPosted});
  return s;
}

// A pack of the text rows in kPosted (with postings) and kBloom (without), blocks of blockRows.
void writeTextPack(const std::string& dir, int64_t part, std::vector<packRow> rows, int blockRows) {
  std::string pdir = fmt::format("{}/data/t{}/p{}", dir, kT, part);
  fs::create_directories(pdir);
  std::stable_sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
    return a.Entity != b.Entity ? a.Entity < b.Entity : a.TS < b.TS;
  });
  auto pw = segment::NewPackWriter(pdir + "/pack.seg", kT);
  ASSERT_OK(pw);
  for (const packRow& r : rows) (*pw)->NoteEntity(r.Entity);
  for (uint32_t ch : {kPosted, kBloom}) {
    auto w = (*pw)->Channel(ch, record::KindString, blockRows, ch == kPosted);
    ASSERT_OK(w);
    for (const packRow& r : rows) ASSERT_OK((*w)->Append(r.Entity, r.TS, r.Val));
    ASSERT_OK((*pw)->EndChannel());
  }
  ASSERT_OK((*pw)->Close());
}

// 400 entities x 100 rows of a few common states in blocks of 500; "rare" at three rows of
// two neighbouring entities, all in one block.
std::vector<packRow> fleet(int64_t t0) {
  std::vector<packRow> rows;
  for (int e = 0; e < 400; e++) {
    for (int i = 0; i < 100; i++) {
      std::string v = "state-" + std::to_string((e + i) % 5);
      if ((e == 200 && (i == 10 || i == 90)) || (e == 201 && i == 50)) v = "rare";
      rows.push_back({vorn::testing::EntityName(e), t0 + int64_t(i) * 1000, Value::OfString(v)});
    }
  }
  return rows;
}

// The hits a full scan of every stored row finds (files and memtables, no tombstones).
ProbeHits scanned(Store& s, uint32_t ch, std::string_view value, int64_t from, int64_t to) {
  ProbeHits out;
  for (const storedRow& r : StoreAccess::readAll(s, kT)) {
    if (r.channel == ch && r.val.Str == value && r.ts >= from && r.ts <= to) out[r.entity].push_back(r.ts);
  }
  for (auto& [e, tss] : out) {
    std::sort(tss.begin(), tss.end());
    tss.erase(std::unique(tss.begin(), tss.end()), tss.end());
  }
  return out;
}

TEST(IndexProbe, DecodesOnlyBlocksCarryingTheValue) {
  sourcedStore st(schema(false));
  const int64_t t0 = 1000000;
  writeTextPack(st.dir(), packID(0, 0, 0), fleet(t0), 500);
  // A second pack of the same bucket without the value: its postings rule it out.
  std::vector<packRow> later;
  for (int e = 0; e < 400; e++) later.push_back({vorn::testing::EntityName(e), t0 + 200000, Value::OfString("state-1")});
  writeTextPack(st.dir(), packID(0, 0, 1), later, 500);
  st.open();

  struct probeCase {
    const char* name;
    uint32_t ch;
    std::string value;
    int64_t from, to;
    ProbeHits want;
    uint64_t decoded;  // kPosted: blocks holding the value; kBloom: see below
  };
  const std::string e200 = vorn::testing::EntityName(200), e201 = vorn::testing::EntityName(201);
  std::vector<probeCase> cases = {
      {"postings", kPosted, "rare", kMinTS, kMaxTS, {{e200, {t0 + 10000, t0 + 90000}}, {e201, {t0 + 50000}}}, 1},
      {"postings, a window", kPosted, "rare", t0 + 20000, t0 + 60000, {{e201, {t0 + 50000}}}, 1},
      {"postings, an absent value", kPosted, "never", kMinTS, kMaxTS, {}, 0},
      {"bloom", kBloom, "rare", kMinTS, kMaxTS, {{e200, {t0 + 10000, t0 + 90000}}, {e201, {t0 + 50000}}}, 0},
      {"bloom, an absent value", kBloom, "never", kMinTS, kMaxTS, {}, 0},
  };
  for (const probeCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = segment::TotalDecodedBlocks();
    auto got = st->IndexProbe(kT, c.ch, c.value, c.from, c.to);
    uint64_t decoded = segment::TotalDecodedBlocks() - before;
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*got, scanned(*st, c.ch, c.value, c.from, c.to));
    if (c.ch == kPosted) {
      EXPECT_EQ(decoded, c.decoded);
      continue;
    }
    // Without postings exactly the blocks whose Bloom filter may hold the value are decoded.
    uint64_t may = 0, total = 0;
    for (int64_t part : {packID(0, 0, 0), packID(0, 0, 1)}) {
      auto pr = segment::OpenPack(StoreAccess::packPath(*st, kT, part));
      ASSERT_OK(pr);
      auto r = (*pr)->Channel(kBloom);
      ASSERT_TRUE(r.has_value() && *r);
      for (size_t b = 0; b < (*r)->NumBlocks(); b++) may += (*r)->BlockMayContainStr(b, c.value);
      total += (*r)->NumBlocks();
    }
    EXPECT_EQ(decoded, may);
    EXPECT_LT(may, total / 4);  // the filters do prune
  }
}

// Memtables (frozen and active), an older per-channel segment file, a compressed channel
// without postings and a file all hold the value; tombstones hide rows at or before them.
TEST(IndexProbe, MergesEverySourceAndAppliesTombstones) {
  sourcedStore st(schema(true));
  auto str = [](const char* e, int64_t ts, const char* v) { return packRow{e, ts, Value::OfString(v)}; };
  writeTextPack(st.dir(), 0, {str("a", 10, "x"), str("a", 20, "x"), str("b", 10, "x"), str("c", 5, "y")}, 0);
  writePack(st.dir(), kT, 1, {{kPosted, {str("c", 30, "x"), str("d", 40, "x")}}}, true);  // compressed
  {
    std::string pdir = fmt::format("{}/data/t{}/p{}", st.dir(), kT, 2);
    fs::create_directories(pdir);
    std::vector<segment::Row> rows = {{"e", 50, Value::OfString("x")}, {"e", 51, Value::OfString("z")}};
    vorn::testing::WriteBytes(pdir + fmt::format("/c{}.seg", kPosted),
                              vorn::testing::SegmentImage(segment::Meta{kT, kPosted, record::KindString}, rows, 0));
  }
  st.open();
  st.freeze({Row(kT, "a", 20, {vorn::testing::Str(kPosted, "x")}),  // the same row as the file's
             Row(kT, "f", 60, {vorn::testing::Str(kPosted, "x")})});
  st.activeRows({Row(kT, "f", 70, {vorn::testing::Str(kPosted, "x")}), Row(kT, "f", 71, {vorn::testing::Str(kPosted, "w")}),
                 Tombstone(kT, "b", 10),  // exactly at b's row: hidden
                 Tombstone(kT, "d", 39)});
  auto got = st->IndexProbe(kT, kPosted, "x", kMinTS, kMaxTS);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ProbeHits{{"a", {10, 20}}, {"c", {30}}, {"d", {40}}, {"e", {50}}, {"f", {60, 70}}}));
}

TEST(StrEq, CandidatesAndCounts) {
  sourcedStore st(schema(true));
  auto str = [](const char* e, int64_t ts, const char* v) { return packRow{e, ts, Value::OfString(v)}; };
  // Part 0: blocks of 2 rows; "x" only in the block of a and b. Part 1 has no "x" at all.
  writeTextPack(st.dir(), 0, {str("a", 1, "x"), str("b", 1, "x"), str("c", 1, "y"), str("d", 1, "y")}, 2);
  writeTextPack(st.dir(), 1, {str("a", 2, "y"), str("e", 2, "y")}, 0);
  writePack(st.dir(), kT, 2, {{kNum, {{"a", 1, Value::OfF64(1)}, {"b", 1, Value::OfF64(2)}}}}, false, 1);
  st.open();
  // g's newest value is "x", h once held "x" but now holds "y".
  st.activeRows({Row(kT, "g", 5, {vorn::testing::Str(kBloom, "x")}), Row(kT, "h", 5, {vorn::testing::Str(kBloom, "x")}),
                 Row(kT, "h", 6, {vorn::testing::Str(kBloom, "y")})});

  int64_t skipped = 0;
  auto cands = st->StrEqCandidates(kT, kBloom, "x", &skipped);
  ASSERT_OK(cands);
  // a still holds "x" in an older part: candidates are a superset, checked by the caller.
  EXPECT_EQ(*cands, (std::vector<std::string>{"a", "b", "g"}));
  // Whether block b of part 0's text channel may hold v (a filter can answer yes wrongly).
  auto may = [&](size_t b, std::string_view v) -> int64_t {
    auto pr = segment::OpenPack(StoreAccess::packPath(*st, kT, 0));
    EXPECT_OK(pr);
    if (!pr.has_value()) return 0;
    auto r = (*pr)->Channel(kBloom);
    EXPECT_TRUE(r.has_value() && *r);
    return r.has_value() && *r ? (*r)->BlockMayContainStr(b, v) : 0;
  };
  const int64_t mayOther = may(1, "x");
  EXPECT_EQ(skipped, 2 - mayOther);  // part 0's other block, part 1's only block

  struct countCase {
    uint32_t ch;
    std::string value;
    StrEqCounts want;
  };
  std::vector<countCase> cases = {
      {kBloom, "x", {1 + mayOther, 3, true}},
      {kBloom, "y", {2 + may(0, "y"), 3, true}},
      {kBloom, "w", {0, 3, false}},
      {kNum, "x", {2, 2, false}},  // numeric blocks have no filter: every one may
  };
  for (const countCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = st->StrEqPrune(kT, c.ch, c.value);
    ASSERT_OK(got);
    if (c.value == "w") {
      // A filter may answer yes for an absent value; it never answers no for a present one.
      EXPECT_LE(got->Maybe, 1);
      EXPECT_EQ(got->Total, c.want.Total);
      EXPECT_EQ(got->Buffered, c.want.Buffered);
      continue;
    }
    EXPECT_EQ(got->Maybe, c.want.Maybe);
    EXPECT_EQ(got->Total, c.want.Total);
    EXPECT_EQ(got->Buffered, c.want.Buffered);
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
