// PROFILE: runs the inner statement under a root span and answers the span tree, one row per
// span, instead of the statement's own result.
#include "sql/exec.h"

namespace vorn::sql {
namespace {

std::vector<ResultCol> profCols() {
  return {{"level", OidInt8}, {"span", OidText}, {"elapsed_ms", OidFloat8}, {"counters", OidText}};
}

}  // namespace

Result profResult(const prof::Span& root) {
  Result res;
  res.Cols = profCols();
  prof::Walk(root, [&](int level, const prof::Span& sp) {
    // Whole microseconds (toward zero), shown in milliseconds.
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(sp.Elapsed).count();
    res.Rows.push_back(Row{Cell(int64_t(level)), Cell(sp.Name), Cell(double(us) / 1000.0), Cell(prof::CounterText(sp))});
  });
  res.Tag = "PROFILE";
  return res;
}

vorn::Result<Result> execProfile(Session& sess, const Profile& p) {
  // A describe-only run answers the shape without running the statement: PROFILE's columns
  // are fixed, and running it would apply its effects just to describe them.
  if (sess.ShapeOnly) {
    RETURN_IF_ERROR(recheckAccount(sess));
    Result res;
    res.Cols = profCols();
    res.Tag = "PROFILE";
    return res;
  }
  auto root = prof::Begin("statement");
  sess.Prof = root.get();
  auto res = execParsed(sess, *p.Inner);
  sess.Prof = nullptr;
  prof::End(root.get());
  if (!res.has_value()) return res.error();
  prof::Add(root.get(), "result_rows", int64_t(res->Rows.size()));
  return profResult(*root);
}

}  // namespace vorn::sql
