// The time-series SELECT planner: the refusals in planning order, the output columns and their
// OIDs, the choice between streaming and collecting, the hand-over to one plan and the
// processing of collected rows (DESC, OFFSET, LIMIT, tag, profile counters).
#include <fmt/format.h>

#include <charconv>

#include "dbm/dbm.h"
#include "ts/select.h"

namespace vorn::ts {
namespace {

colspec entityCol() {
  colspec c;
  c.isEntity = true;
  c.name = "entity";
  return c;
}
colspec tsCol() {
  colspec c;
  c.isTS = true;
  c.name = "ts";
  return c;
}
colspec chanCol(const catalog::Channel& ch, std::string name) {
  colspec c;
  c.ch = ch;
  c.name = std::move(name);
  return c;
}

}  // namespace

std::string selectTag(size_t n) {
  char buf[32] = "SELECT ";
  constexpr size_t kHead = 7;
  const auto [end, ec] = std::to_chars(buf + kHead, buf + sizeof buf, n);
  (void)ec;  // 20 digits at most always fit
  return std::string(buf, size_t(end - buf));
}

uint32_t colspec::oid() const {
  if (isEntity) return OidText;
  if (isTS) return OidInt8;
  if (agg == "count") return OidInt8;
  if (agg == "avg" || agg == "sum" || agg == "min" || agg == "max") return OidFloat8;
  if (ch.Bool) return OidBool;
  if (ch.Geo) return OidText;
  if (ch.Int || ch.Kind == record::KindI64) return OidInt8;
  if (ch.Kind == record::KindF64) return OidFloat8;
  if (ch.Kind == record::KindBytes) return OidBytea;
  return OidText;
}

tsWindow windowOf(const Select& sel) {
  tsWindow w;
  if (sel.HasFrom) w.from = sel.From;
  if (sel.HasTo) w.to = sel.To;
  return w;
}

vorn::Result<std::vector<colspec>> resolveCols(const catalog::Table& tab, const Select& sel) {
  std::vector<colspec> out;
  if (sel.Star) {
    out.reserve(tab.Channels.size() + 2);
    out.push_back(entityCol());
    out.push_back(tsCol());
    for (const auto& ch : tab.Channels) {
      if (ch.Hidden) continue;
      out.push_back(chanCol(ch, ch.Name));
    }
    return out;
  }
  out.reserve(sel.Cols.size());
  for (const SelCol& c : sel.Cols) {
    if (c.Agg.empty() && c.Name == "entity") {
      out.push_back(entityCol());
      continue;
    }
    if (c.Agg.empty() && c.Name == "ts") {
      out.push_back(tsCol());
      continue;
    }
    const catalog::Channel* ch = nullptr;
    for (const auto& t : tab.Channels) {
      if (t.Name == c.Name) {
        ch = &t;
        break;
      }
    }
    if (ch == nullptr) return Errorf("sql: no column {}", Quote(c.Name));
    if (ch->Geo && !c.Agg.empty() && c.Agg != "count") {
      return Errorf("sql: {}() does not apply to a geo column", c.Agg);
    }
    colspec cs = chanCol(*ch, c.Agg.empty() ? ch->Name : fmt::format("{}({})", c.Agg, ch->Name));
    cs.agg = c.Agg;
    out.push_back(std::move(cs));
  }
  return out;
}

std::vector<ResultCol> resultCols(const std::vector<colspec>& cols) {
  std::vector<ResultCol> out;
  out.reserve(cols.size());
  for (const auto& c : cols) out.push_back(ResultCol{c.name, c.oid()});
  return out;
}

vorn::Result<std::vector<std::string>> selEntities(dbm::DB& db, const catalog::Table& tab,
                                                   const Select& sel) {
  if (sel.Unsatisfiable) return std::vector<std::string>{};
  if (sel.HasEnt) return std::vector<std::string>{sel.Entity};
  tsWindow w = windowOf(sel);
  return db.Store().EntitiesInRange(tab.ID, w.from, w.to);
}

namespace {

bool isCountStar(const Select& sel) {
  return !sel.Star && sel.Cols.size() == 1 && sel.Cols[0].Agg == "count" && sel.Cols[0].Name == "*";
}

bool hasAggregate(const std::vector<colspec>& cols) {
  for (const auto& c : cols) {
    if (!c.agg.empty()) return true;
  }
  return false;
}

// Whether a "sweep" statement may stream to the writer it was given.
bool streams(const Select& sel, const streamWriter* sink) {
  if (sink == nullptr) return false;
  if (sel.Ordered && sel.Limit <= 0) return false;
  if (!sel.Ordered && sel.Limit <= 0 && sel.Offset > 0 && !sel.HasEnt) return false;
  return true;
}

// A child span that ends whatever way its scope is left.
class modeSpan {
 public:
  modeSpan(prof::Span* parent, std::string_view name) : sp_(prof::Child(parent, name)) {}
  ~modeSpan() { prof::End(sp_); }
  modeSpan(const modeSpan&) = delete;
  modeSpan& operator=(const modeSpan&) = delete;
  prof::Span* get() const { return sp_; }

 private:
  prof::Span* sp_;
};

}  // namespace

vorn::Result<Result> tsSelect(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                              const execCtx& ctx) {
  if (!sel.OrderByColumn.empty()) return Error::New("sql: column ORDER BY requires a rows TEXT INDEX");
  if (sel.HasIn) {
    return Error::New(
        "sql: IN (...) is a kv key multi-get (WHERE key IN); timeseries filters by entity and ts");
  }
  if (sel.HasID) {
    return Error::New("sql: timeseries tables address by entity and ts — id belongs to rows tables");
  }
  if (sel.Distinct) return tsDistinctEntity(db, tab, sel, ctx);
  if (sel.Filters.size() > 1) {
    for (const ColFilter& f : sel.Filters) {
      if (f.Col == "v_seq") return Error::New("sql: v_seq filters alone — the drain cursor does not compose");
    }
  }
  if (sel.OrderByDist) {
    return Error::New("sql: ORDER BY GEO_DISTANCE is a rows-table feature (timeseries orders by ts)");
  }
  if (isCountStar(sel)) return tsCount(db, tab, sel, ctx);
  ASSIGN_OR_RETURN(std::vector<colspec> cols, resolveCols(tab, sel));
  if (sel.HasEpoch || (sel.HasEq && sel.EqCol == "v_seq")) {
    if (sel.Star) {
      for (const auto& ch : tab.Channels) {
        if (ch.Name == "v_seq") {
          cols.push_back(chanCol(ch, "v_seq"));
          break;
        }
      }
    }
    return routeFeed(db, tab, cols, sel, ctx);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<geoPred> gp, resolveGeo(tab, sel));
  ASSIGN_OR_RETURN(std::vector<boundFilter> fchs, bindFilters(tab, sel));
  for (const boundFilter& bf : fchs) {
    if (bf.ch.Hidden) return Errorf("sql: {} is engine bookkeeping, not a filter column", Quote(bf.f.Col));
  }
  const bool agg = hasAggregate(cols);
  if (agg != (sel.SampleBy > 0)) return Error::New("sql: aggregates and SAMPLE BY go together");
  if (sel.Latest && sel.SampleBy > 0) return Error::New("sql: LATEST ON and SAMPLE BY are exclusive");
  if (!fchs.empty() && sel.SampleBy > 0) {
    return Error::New("sql: column filters do not combine with SAMPLE BY yet");
  }

  Result res;
  res.Cols = resultCols(cols);
  if (ctx.shapeOnly) return res;
  if (gp && sel.SampleBy > 0) return Error::New("sql: SAMPLE BY does not combine with a geo predicate yet");

  std::string_view mode = sel.SampleBy > 0 ? "sample-by" : (sel.Latest || tab.Mutable) ? "latest" : "sweep";
  // Only a streamed sweep sees the writer; every other plan collects its rows.
  streamWriter* sink = mode == "sweep" && streams(sel, ctx.sink) ? ctx.sink : nullptr;
  const bool streamed = sink != nullptr;
  if (streamed) {
    RETURN_IF_ERROR(sink->begin(res.Cols));
    sink->page(sel.Offset, sel.Limit);
  }

  modeSpan child(ctx.span, mode);
  Error err;
  if (mode == "sample-by") {
    err = routeSampleRows(db, tab, cols, sel, res, ctx.canceled);
  } else if (mode == "latest") {
    err = latestRows(db, tab, cols, sel, gp.get(), fchs, res, ctx.canceled);
  } else {
    tsWindow w = windowOf(sel);
    err = sweepRows(db, tab, cols, sel, gp.get(), fchs, w.from, w.to, res, ctx.canceled, sink);
  }
  if (!err.ok()) return err;

  if (streamed) {
    prof::Add(child.get(), "rows", sink->emitted());
    res.Rows.clear();
    res.Tag = selectTag(size_t(sink->emitted()));
  } else {
    prof::Add(child.get(), "rows", int64_t(res.Rows.size()));
    if (sel.Desc) reverse(res.Rows);
    paginate(res, sel);
    res.Tag = selectTag(res.Rows.size());
  }
  if (gp) prof::Add(child.get(), "geo_blocks_skipped", gp->skipped);
  return res;
}

}  // namespace vorn::ts
