// SAMPLE BY: the aggregates, the two bucket plans and FILL.
#include "sql/ts_sample.h"

#include "dbm/dbm.h"

namespace vorn::sql {

// Turns aggregate names and accumulated state into result cells, and fills gaps between them.
// newAgg checks a name against its channel's kind and binds both into an aggregator, whose result
// then picks one field of the state, with avg dividing the sum by the count. applyFill works
// afterwards on a finished list of cells, and sampleRows chooses the plan by fill mode.
Cell aggregator::result(const aggState& s) const {
  switch (f_) {
    case fn::avg:
      return s.sum / double(s.n);
    case fn::sum:
      return s.sum;
    case fn::min:
      return s.min;
    case fn::max:
      return s.max;
    case fn::count:
      return s.n;
    case fn::first:
      return cellVal(ch_, s.first);
    case fn::last:
      return cellVal(ch_, s.last);
  }
  return Cell();
}

vorn::Result<aggregator> newAgg(std::string_view name, const catalog::Channel& ch) {
  using fn = aggregator::fn;
  bool numeric = ch.Kind == record::KindF64 || ch.Kind == record::KindI64;
  // The numeric check runs only when a name below calls this, so an unknown name on a text channel
  // still gets the unknown aggregate error.
  auto num = [&](fn f) -> vorn::Result<aggregator> {
    if (!numeric) return Errorf("sql: {}() needs a numeric channel", name);
    return aggregator(f, ch);
  };
  if (name == "avg") return num(fn::avg);
  if (name == "sum") return num(fn::sum);
  if (name == "min") return num(fn::min);
  if (name == "max") return num(fn::max);
  // These three work on a channel of any kind, since they count or hand back a stored value
  // without arithmetic.
  if (name == "count") return aggregator(fn::count, ch);
  if (name == "first") return aggregator(fn::first, ch);
  if (name == "last") return aggregator(fn::last, ch);
  return Errorf("sql: unknown aggregate {}", Quote(name));
}

// Changes cells in place. NULLs at either end stay, as does a gap whose neighbours are not both
// doubles, integers included.
void applyFill(std::vector<Cell>& cells, std::string_view mode) {
  if (mode != "linear") return;
  const size_t n = cells.size();
  size_t i = 0;
  while (i < n) {
    if (!IsNull(cells[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && IsNull(cells[j])) j++;
    // cells [i, j) are NULL
    if (i >= 1 && j < n && std::holds_alternative<double>(cells[i - 1]) &&
        std::holds_alternative<double>(cells[j])) {
      double lo = std::get<double>(cells[i - 1]);
      double hi = std::get<double>(cells[j]);
      for (size_t k = i; k < j; k++) {
        // Between 10 and 40 with two NULLs, the steps are 1/3 and 2/3, giving 20 and 30.
        cells[k] = (hi - lo) * double(k - i + 1) / double(j - i + 1) + lo;
      }
    }
    i = j;
  }
}

Error sampleRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, Result& res, const cancelFn& canceled) {
  // The match is exact, so every other mode takes the chunked plan.
  if (sel.Fill == "linear") return sampleRowsLinear(db, tab, cols, sel, res, canceled);
  return sampleRowsChunked(db, tab, cols, sel, res, canceled);
}

Error sampleRowsChunked(dbm::DB&, const catalog::Table&, const std::vector<colspec>&, const Select&,
                        Result&, const cancelFn&) {
  return errNotBuilt("SAMPLE BY");
}

Error sampleRowsLinear(dbm::DB&, const catalog::Table&, const std::vector<colspec>&, const Select&,
                       Result&, const cancelFn&) {
  return errNotBuilt("SAMPLE BY");
}

}  // namespace vorn::sql
