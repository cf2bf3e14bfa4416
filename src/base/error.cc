// Error handle representation and the walk along causes and joined errors.
#include "base/error.h"

#include <cstring>

namespace vorn {

// Keeps each error as a shared node that is not changed once a handle holds it, so copying a
// handle shares the node and a null handle means success. The factories and the With methods fill
// a fresh Rep and then put it behind a pointer to const. Lookups go depth first: the node's own
// field, then the cause's chain, then the joined error's, and the first value that is set wins.
struct Error::Rep {
  std::string message;
  Error cause;
  Error joined;  // second error of a Join
  int errnum = 0;
  std::string sqlstate;
  std::string table;
  std::string constraint;
};

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Wrap(const Error& cause, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  auto rep = std::make_shared<Rep>();
  rep->message = fmt::format("{}: {}", op, std::strerror(errnum));
  rep->errnum = errnum;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Join(const Error& first, const Error& second) {
  // A success on either side adds nothing, so the other handle comes back without a new node; two
  // successes give success.
  if (first.ok()) return second;
  if (second.ok()) return first;
  auto rep = std::make_shared<Rep>();
  rep->message = first.message() + "\n" + second.message();
  rep->cause = first;
  rep->joined = second;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Error::Is(const Error& target) const {
  // Success matches only success, which also ends the recursion at a null cause.
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  // Identity is the node's address: copies of one handle match, two errors made from equal texts
  // do not.
  if (rep_ == target.rep_) return true;
  return rep_->cause.Is(target) || (!rep_->joined.ok() && rep_->joined.Is(target));
}

int Error::Errno() const {
  if (!rep_) return 0;
  if (rep_->errnum != 0) return rep_->errnum;
  if (int e = rep_->cause.Errno(); e != 0) return e;
  return rep_->joined.Errno();
}

// The view points into a node of this chain and is valid only while some handle keeps that node
// alive.
std::string_view Error::SQLState() const {
  if (!rep_) return {};
  if (!rep_->sqlstate.empty()) return rep_->sqlstate;
  if (auto s = rep_->cause.SQLState(); !s.empty()) return s;
  return rep_->joined.SQLState();
}

template <class Set>
Error Error::withField(Set set) const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  set(*rep);
  rep->cause = *this;  // keeps identity for Is()
  // The joined error stays reachable through the new cause; keeping the copy would make walks
  // visit it twice.
  rep->joined = Error();
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithSQLState(std::string sqlstate) const {
  return withField([&](Rep& r) { r.sqlstate = std::move(sqlstate); });
}

Error Error::WithTable(std::string table) const {
  return withField([&](Rep& r) { r.table = std::move(table); });
}

Error Error::WithConstraint(std::string constraint) const {
  return withField([&](Rep& r) { r.constraint = std::move(constraint); });
}

std::string_view Error::Table() const {
  if (!rep_) return {};
  if (!rep_->table.empty()) return rep_->table;
  if (auto s = rep_->cause.Table(); !s.empty()) return s;
  return rep_->joined.Table();
}

std::string_view Error::Constraint() const {
  if (!rep_) return {};
  if (!rep_->constraint.empty()) return rep_->constraint;
  if (auto s = rep_->cause.Constraint(); !s.empty()) return s;
  return rep_->joined.Constraint();
}

}  // namespace vorn
