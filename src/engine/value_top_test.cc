// The greatest value of an integer channel: wherever it is stored (any part, an older version,
// a row a tombstone hides, either memtable) it is found, and a channel without an integer has none.
#include <random>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kMut = 2;
constexpr uint32_t kRev = 1;    // integers
constexpr uint32_t kFloat = 2;  // floats

std::shared_ptr<schemaSource> makeSchema() {
  auto s = std::make_shared<schemaSource>();
  TableDef mut;
  mut.ID = kMut;
  // The write path answers a tombstone for an immutable table with ErrImmutable, so the hidden
  // case needs a mutable one.
  mut.Mutable = true;
  mut.Channels = {{kRev, chanDef(kRev, FillNone, 0, false, record::KindI64)}, {kFloat, chanDef(kFloat)}};
  s->Put(mut);
  return s;
}

// Names the one place where a case plants its single greatest value.
enum class where { part, olderVersion, hidden, frozen, active };

TEST(ValueTop, FindsTheGreatestWhereverItIsStored) {
  const std::pair<const char*, where> cases[] = {
      {"in a later part's middle block", where::part},
      {"in an older version of a row", where::olderVersion},
      {"in a row a tombstone hides", where::hidden},
      {"in the frozen memtable", where::frozen},
      {"in the active memtable", where::active},
  };
  for (const auto& [name, w] : cases) {
    SCOPED_TRACE(name);
    // Reseeding gives each case the same background values, all below 1000, so a result of 1000000
    // can only come from the planted row.
    std::mt19937 rng(7);
    constexpr int64_t kTop = 1000000;
    std::map<int64_t, std::map<uint32_t, std::vector<packRow>>> packs;
    for (int64_t part = 0; part < 3; part++) {
      for (int i = 0; i < 200; i++) {
        const std::string id = fmt::format("r{:04d}", part * 200 + i);
        auto& rows = packs[part][kRev];
        // Row r0250 gets the top at timestamp 5 and a small value at 10, so looking at newest
        // versions alone would miss it.
        if (w == where::olderVersion && part == 1 && i == 50) rows.push_back({id, 5, Value::OfI64(kTop)});
        rows.push_back({id, 10, Value::OfI64(int64_t(rng() % 1000))});
        if (w == where::part && part == 2 && i == 100) rows.back().Val = Value::OfI64(kTop);
        // This is r0007 at timestamp 10, which the tombstone at 20 covers.
        if (w == where::hidden && part == 0 && i == 7) rows.back().Val = Value::OfI64(kTop);
        // At 2000000 a float would beat the planted top if its channel were ever mixed in.
        packs[part][kFloat].push_back({id, 10, Value::OfF64(2.0 * kTop)});  // floats never count
      }
    }
    sourcedStore st(makeSchema());
    // With 16 rows to a block, row 100 of part 2 falls in block 6 of 13, neither the first nor the
    // last.
    for (auto& [part, chans] : packs) writePack(st.dir(), kMut, part, chans, part == 1, 16);
    st.open();
    if (w == where::hidden) st.activeRows({Tombstone(kMut, "r0007", 20)});
    st.freeze({Row(kMut, "r0001", 30, {{kRev, Value::OfI64(w == where::frozen ? kTop : 3)}})});
    st.activeRows({Row(kMut, "r0002", 40, {{kRev, Value::OfI64(w == where::active ? kTop : 4)}})});
    auto got = st->MaxInt(kMut, kRev);
    ASSERT_OK(got);
    EXPECT_EQ(*got, std::optional<int64_t>(kTop));
    if (w == where::hidden) {  // the newest visible rows alone stay below it
      auto latest = st->LatestByEntity(kMut, kRev);
      ASSERT_OK(latest);
      // The entity is gone from the latest values, yet MaxInt above still counted its stored one.
      EXPECT_FALSE(latest->contains("r0007"));
    }
    auto floats = st->MaxInt(kMut, kFloat);
    ASSERT_OK(floats);
    EXPECT_EQ(*floats, std::nullopt);
  }
}

// With nothing stored the result stays empty instead of 0, which could be a real value.
TEST(ValueTop, EmptyChannelHasNone) {
  sourcedStore st(makeSchema());
  st.open();
  auto got = st->MaxInt(kMut, kRev);
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace vorn::engine::readtest
