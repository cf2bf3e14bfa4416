// Column filters: the column comparisons of a WHERE bound to a table's columns, the check of
// what a column can answer, and the test of one stored value against one comparison.
#include "sql/typing.h"

namespace vorn::sql {
namespace {

// Turns the column comparisons of a WHERE into bound filters and tests stored values against them.
// bindFilters finds each named column, has checkFilterOp refuse what the column cannot answer, and
// decodes a bytes literal once. filterHit then decides one value of one row: presence first, then
// bytes against the decoded literal, and everything else through litMatches. litMatches works from
// an unbound literal and so decodes bytes on every call.
enum class cmpOp { eq, ne, lt, le, gt, ge };

// Every operator text that is not an ordering or "!=", "=" and the empty one included, is
// equality.
cmpOp opOf(std::string_view op) {
  if (op == "!=") return cmpOp::ne;
  if (op == "<") return cmpOp::lt;
  if (op == "<=") return cmpOp::le;
  if (op == ">") return cmpOp::gt;
  if (op == ">=") return cmpOp::ge;
  return cmpOp::eq;
}

template <class T>
bool compare(cmpOp op, T a, T b) {
  switch (op) {
    case cmpOp::ne: return a != b;
    case cmpOp::lt: return a < b;
    case cmpOp::le: return a <= b;
    case cmpOp::gt: return a > b;
    case cmpOp::ge: return a >= b;
    default: return a == b;
  }
}

bool isOrdering(std::string_view op) { return op == "<" || op == "<=" || op == ">" || op == ">="; }

}  // namespace

Error checkFilterOp(const catalog::Channel& ch, std::string_view op, const Lit& val) {
  if (op == "isnull" || op == "notnull") return {};
  if (ch.Geo) {
    return Errorf("sql: {} is geo — filter with GEO_BBOX or GEO_DWITHIN", Quote(ch.Name));
  }
  // Equality skips the literal's kind: litMatches answers false for pairs it does not handle, such
  // as a string against a numeric column.
  if (op == "=" || op == "!=" || op.empty()) return {};
  const bool numericCol =
      !ch.Bool && (ch.Kind == record::KindF64 || ch.Kind == record::KindI64);
  if (isOrdering(op) && numericCol && val.Kind == litNum) return {};
  return Errorf("sql: {} on {} needs a numeric column and a numeric literal", Quote(op),
                Quote(ch.Name));
}

vorn::Result<std::vector<boundFilter>> bindFilters(const catalog::Table& tab, const Select& sel) {
  std::vector<boundFilter> out;
  out.reserve(sel.Filters.size());
  for (const ColFilter& f : sel.Filters) {
    const catalog::Channel* ch = nullptr;
    for (const auto& c : tab.Channels) {
      if (c.Name == f.Col) {
        ch = &c;
        break;
      }
    }
    if (ch == nullptr) return Errorf("sql: no column {} in {}", Quote(f.Col), Quote(tab.Name));
    RETURN_IF_ERROR(checkFilterOp(*ch, f.Op, f.Val));
    // The count covers every column filter, so v_rev > 5 AND v_rev < 9 is refused too, though both
    // name the same column.
    if ((ch->Name == "v_rev" || ch->Name == "v_deleted") && sel.Filters.size() > 1) {
      return Errorf("sql: {} filters alone — the sync feed does not compose with other comparisons",
                    ch->Name);
    }
    boundFilter bf{*ch, f, {}, false};
    // A literal that does not decode is no error here: bytesOK stays false and filterHit then
    // matches no row.
    if (ch->Kind == record::KindBytes && f.Val.Kind == litStr) {
      if (auto b = litBytes(f.Val.S)) {
        bf.bytes = std::move(*b);
        bf.bytesOK = true;
      }
    }
    out.push_back(std::move(bf));
  }
  return out;
}

bool filterHit(const boundFilter& bf, bool present, const record::Value& v) {
  if (bf.f.Op == "isnull") return !present;
  if (bf.f.Op == "notnull") return present;
  // An absent value fails every comparison, != included; only isnull accepts it.
  if (!present) return false;
  if (bf.ch.Kind == record::KindBytes && bf.f.Val.Kind == litStr) {
    // The outer != flips the equality when the operator is "!=": equal bytes give true != true, a
    // miss, while under "=" they give false != true, a hit.
    return bf.bytesOK && (bf.f.Op == "!=") != (v.Str == bf.bytes);
  }
  return litMatches(bf.ch, bf.f.Op, bf.f.Val, v);
}

bool litMatches(const catalog::Channel& ch, std::string_view op, const Lit& lit,
                const record::Value& v) {
  switch (lit.Kind) {
    case litNum:
      if (ch.Kind == record::KindI64) {
        if (lit.IsInt) return compare(opOf(op), v.I64, lit.I);
        // A fractional literal is compared as a double, not truncated: 3 < 3.5 holds, where
        // cutting the literal to 3 would lose the row.
        return compare(opOf(op), double(v.I64), lit.F);
      }
      if (ch.Kind == record::KindF64) return compare(opOf(op), v.F64, lit.F);
      return false;
    case litStr:
      if (ch.Kind == record::KindString) return (op == "!=") != (v.Str == lit.S);
      if (ch.Kind == record::KindBytes) {
        auto b = litBytes(lit.S);
        if (!b) return false;
        return (op == "!=") != (v.Str == *b);
      }
      return false;
    default:
      return false;
  }
}

}  // namespace vorn::sql
