// What the count tests share: a time-series table of four channels (one with fill, one
// calculated, one text), and counts checked against the rows of every entity's sweep.
#pragma once

#include "engine/read_testing.h"

namespace vorn::engine::readtest::counttest {

constexpr uint32_t kT = 1;

inline std::shared_ptr<schemaSource> schemaOf(bool isMutable) {
  auto s = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = isMutable;
  td.Channels = {{1, chanDef(1)},
                 {2, chanDef(2, FillHold, 2500)},
                 {3, chanDef(3, FillNone, 0, true)},
                 {4, chanDef(4, FillNone, 0, false, record::KindString)}};
  s->Put(td);
  return s;
}

// What perRow(cells) gives for every row of every entity's sweep, summed; -1 if the entities
// cannot be listed.
template <class PerRow>
int64_t sweptSum(Store& s, const std::vector<uint32_t>& chans, int64_t from, int64_t to, PerRow perRow) {
  auto ents = s.Entities(kT);
  EXPECT_OK(ents);
  if (!ents.has_value()) return -1;
  int64_t n = 0;
  auto sess = s.NewReadSession();
  for (const std::string& e : *ents) {
    Error err = sess->SweepEach(kT, chans, e, from, to, SweepOpts{}, [&](int64_t, int, int, std::span<const NullValue> c) {
      n += perRow(c);
      return true;
    });
    EXPECT_OK(err);
  }
  return n;
}

// The rows of every entity's sweep, summed.
inline int64_t sweptRows(Store& s, const std::vector<uint32_t>& chans, int64_t from, int64_t to) {
  return sweptSum(s, chans, from, to, [](std::span<const NullValue>) { return 1; });
}

inline int64_t counted(Store& s, const std::vector<uint32_t>& chans, int64_t from, int64_t to) {
  auto n = s.CountRows(kT, chans, from, to, {});
  EXPECT_OK(n);
  return n.has_value() ? *n : -1;
}

// Each entity's own count (CountEntityRows), and that of an entity the table does not hold,
// against the entity's sweep; the first call on a state reads the parts' blocks, later ones the
// records a table count kept.
inline void expectEntityCounts(Store& s, const std::vector<uint32_t>& chans, int64_t from, int64_t to) {
  auto ents = s.Entities(kT);
  ASSERT_OK(ents);
  ents->push_back("absent");
  auto sess = s.NewReadSession();
  for (const std::string& e : *ents) {
    int64_t want = 0;
    Error err = sess->SweepEach(kT, chans, e, from, to, SweepOpts{}, [&](int64_t, int, int, std::span<const NullValue>) {
      want++;
      return true;
    });
    ASSERT_OK(err);
    auto got = s.CountEntityRows(kT, chans, e, from, to, {});
    ASSERT_OK(got);
    EXPECT_EQ(*got, want) << "entity " << e;
  }
}

}  // namespace vorn::engine::readtest::counttest
