// The SELECT * projection of the rows read plans.
#include "rows/read_cells.h"

#include "rows/read_scan.h"

namespace vorn::rows {

// Fills two lists in step, so position i names the same item in both; the extra reserved slot is
// for vid, and hidden channels enter neither list.
void starProjection(const catalog::Table& t, std::vector<proj>& out, std::vector<sql::ResultCol>& cols) {
  out.reserve(t.Channels.size() + 1);
  cols.reserve(t.Channels.size() + 1);
  out.push_back(idProj());
  cols.push_back({"vid", sql::OidText});
  for (const catalog::Channel& ch : t.Channels) {
    if (ch.Hidden) continue;
    out.push_back(proj{.ch = ch});
    cols.push_back(resultColOf(ch));
  }
}

}  // namespace vorn::rows
