// The scan list, candidate pruning and row tests shared by the rows SELECT and count.
#include "rows/read_scan.h"

#include <algorithm>

namespace vorn::rows {

// Prepares a long read of a rows table: which columns to ask the store for, and which row ids are
// worth reading. buildScanList gathers columns through scanList::add, whose linear search gives a
// column wanted by several roles one slot, so the roles hold positions into one shared id list.
// pruneCandidates narrows the rows by the geo predicate and then by at most one text equality;
// cutAfter and intersectSorted rely on those lists being ascending. An outcome of empty lets the
// caller answer without a scan.
int scanList::add(uint32_t id) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) return int(i);
  }
  ids.push_back(id);
  return int(ids.size() - 1);
}

scanList buildScanList(const catalog::Table& t, std::span<const proj> projection,
                       std::span<const sql::boundFilter> filters, const sql::geoPred* gp) {
  scanList sl;
  sl.proj.reserve(projection.size());
  // Projected columns take the first slots: projecting vid, a, b, a gives proj = -1, 0, 1, 0 over
  // two ids.
  for (const proj& p : projection) sl.proj.push_back(p.isID || p.isDist ? -1 : sl.add(p.ch.ID));
  const catalog::Channel* rev = nullptr;
  const catalog::Channel* del = nullptr;
  for (const catalog::Channel& ch : t.Channels) {
    if (ch.Name == "v_rev") rev = &ch;
    if (ch.Name == "v_deleted") del = &ch;
  }
  if (rev != nullptr) {
    sl.presence = sl.add(rev->ID);
  } else {
    // Without v_rev there is no one column to test for presence, so all are read and presence
    // stays -1.
    for (const catalog::Channel& ch : t.Channels) sl.add(ch.ID);
  }
  if (del != nullptr) sl.del = sl.add(del->ID);
  sl.filters.reserve(filters.size());
  for (const sql::boundFilter& bf : filters) sl.filters.push_back(sl.add(bf.ch.ID));
  if (gp != nullptr) sl.geo = sl.add(gp->ch.ID);
  return sl;
}

bool isFeedForm(const sql::Select& st) {
  return st.Filters.size() == 1 && (st.Filters[0].Col == "v_rev" || st.Filters[0].Col == "v_deleted");
}

void cutAfter(std::vector<std::string>& ids, std::string_view after) {
  if (after.empty()) return;
  // From ids a, c, e, an after of c lands on c and steps past it, leaving e; an after of b lands
  // on c, which stays.
  auto it = std::lower_bound(ids.begin(), ids.end(), after,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it != ids.end() && *it == after) ++it;
  ids.erase(ids.begin(), it);
}

std::vector<std::string> intersectSorted(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

namespace {

// The text a text-equality filter looks for in the store; false when it cannot prune.
bool prunedValue(const sql::boundFilter& bf, std::string_view& out) {
  if (bf.f.Op != "=" || bf.f.Val.Kind != sql::litStr) return false;
  if (bf.ch.Kind == record::KindString) {
    out = bf.f.Val.S;
    return true;
  }
  // A bytes column is searched by the filter's bytes, not its literal text; without bytesOK there
  // is no value to prune by.
  if (bf.ch.Kind == record::KindBytes && bf.bytesOK) {
    out = bf.bytes;
    return true;
  }
  return false;
}

}  // namespace

vorn::Result<pruneOutcome> pruneCandidates(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                           std::span<const sql::boundFilter> filters, sql::geoPred* gp,
                                           prof::Span* stmtSpan, bool textPruning, candidates& out) {
  const engine::Store& store = db.Store();
  if (gp != nullptr) {
    prof::Span* sp = prof::Child(stmtSpan, "geo-candidates");
    ASSIGN_OR_RETURN(out.ids, store.GeoCandidates(t.ID, gp->ch.ID, gp->ranges, &gp->partsSkipped, &gp->skipped));
    out.restricted = true;
    cutAfter(out.ids, st.IDAfter);
    prof::Add(sp, "candidates", int64_t(out.ids.size()));
    prof::Add(sp, "geo_parts_skipped", gp->partsSkipped);
    prof::Add(sp, "geo_blocks_skipped", gp->skipped);
    prof::End(sp);
    if (out.ids.empty()) return pruneOutcome::empty;
  }
  if (!textPruning) return pruneOutcome::read;
  const sql::boundFilter* best = nullptr;
  std::string_view bestVal;
  double bestRatio = 0;
  for (const sql::boundFilter& bf : filters) {
    std::string_view val;
    if (!prunedValue(bf, val)) continue;
    ASSIGN_OR_RETURN(engine::StrEqCounts c, store.StrEqPrune(t.ID, bf.ch.ID, val));
    // A zero count proves absence only while nothing is buffered; with Buffered set the filter
    // stays in the running at ratio 0.
    if (c.Maybe == 0 && !c.Buffered) {
      prof::Add(stmtSpan, "str_absent", 1);
      return pruneOutcome::empty;
    }
    const double ratio = c.Total < 1 ? 0 : double(c.Maybe) / double(c.Total);
    if (best == nullptr || ratio < bestRatio) {
      best = &bf;
      bestVal = val;
      bestRatio = ratio;
    }
  }
  // Only the filter with the smallest share is used, and only up to half: 3 of 10 gives 0.3 and
  // prunes, 6 of 10 gives 0.6 and leaves any geo list as it was.
  if (best == nullptr || bestRatio > 0.5) return pruneOutcome::read;
  prof::Span* sp = prof::Child(stmtSpan, "str-candidates");
  int64_t skipped = 0;
  ASSIGN_OR_RETURN(std::vector<std::string> ids, store.StrEqCandidates(t.ID, best->ch.ID, bestVal, &skipped));
  cutAfter(ids, st.IDAfter);
  out.ids = out.restricted ? intersectSorted(out.ids, ids) : std::move(ids);
  out.restricted = true;
  prof::Add(sp, "candidates", int64_t(out.ids.size()));
  prof::Add(sp, "blocks_skipped", skipped);
  prof::End(sp);
  return out.ids.empty() ? pruneOutcome::empty : pruneOutcome::read;
}

sql::ResultCol resultColOf(const catalog::Channel& ch) {
  uint32_t oid = sql::OidFloat8;
  // The flags are tested before the kind, so a flagged column gets the flag's type whatever its
  // kind; what no branch takes stays float8.
  if (ch.Bool) {
    oid = sql::OidBool;
  } else if (ch.Geo) {
    oid = sql::OidText;
  } else if (ch.Int) {
    oid = sql::OidInt8;
  } else if (ch.Kind == record::KindString) {
    oid = sql::OidText;
  } else if (ch.Kind == record::KindBytes) {
    oid = sql::OidBytea;
  }
  return sql::ResultCol{ch.Name, oid};
}

}  // namespace vorn::rows
