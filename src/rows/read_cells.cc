// The result columns and the SELECT * projection of the index-backed rows read plans.
#include "rows/read_cells.h"

namespace vorn::rows {

sql::ResultCol columnOf(const catalog::Channel& ch) {
  uint32_t oid = sql::OidFloat8;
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

void starProjection(const catalog::Table& t, std::vector<proj>& out, std::vector<sql::ResultCol>& cols) {
  out.reserve(t.Channels.size() + 1);
  cols.reserve(t.Channels.size() + 1);
  out.push_back(idProj());
  cols.push_back({"vid", sql::OidText});
  for (const catalog::Channel& ch : t.Channels) {
    if (ch.Hidden) continue;
    out.push_back(proj{.ch = ch});
    cols.push_back(columnOf(ch));
  }
}

}  // namespace vorn::rows
