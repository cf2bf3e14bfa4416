// Small pieces the read plans of rows tables share: the projected row id, the SELECT *
// projection, a child span ended when its plan returns, and the statement's cancel test in
// the form the database's index calls take.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "prof/prof.h"
#include "rows/read_plans.h"
#include "sql/sql.h"

namespace vorn::rows {

// The projected row id.
inline proj idProj() {
  proj p;
  p.isID = true;
  return p;
}

// SELECT *: the row id, then every visible column in catalog order.
void starProjection(const catalog::Table& t, std::vector<proj>& out, std::vector<sql::ResultCol>& cols);

// A child span of the statement's span (none when it has none), ended when the scope ends.
class spanScope {
 public:
  spanScope(prof::Span* parent, std::string_view name) : sp_(prof::Child(parent, name)) {}
  spanScope(const spanScope&) = delete;
  spanScope& operator=(const spanScope&) = delete;
  ~spanScope() { prof::End(sp_); }
  prof::Span* get() const { return sp_; }

 private:
  prof::Span* sp_;
};

// The statement's cancel test (possibly empty: never cancelled).
class cancelPoll {
 public:
  explicit cancelPoll(const sql::cancelFn& canceled) : canceled_(canceled) {}
  bool canceled() const { return canceled_ && canceled_(); }
  // The test as the database's index calls take it; none when the statement has none.
  std::optional<dbm::CancelFn> fn() const {
    if (!canceled_) return std::nullopt;
    return dbm::CancelFn(canceled_);
  }

 private:
  const sql::cancelFn& canceled_;
};

}  // namespace vorn::rows
