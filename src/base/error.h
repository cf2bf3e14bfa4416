// Errors as values: Error is a cheap, copyable handle (empty means success) with a message,
// an optional cause, an optional errno, SQLSTATE, table and constraint, and identity for
// sentinel errors.
// Result<T> is std::expected<T, Error>.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A fixed condition compared by identity: `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  static Error New(std::string message) { return Error(std::move(message)); }
  // An error whose whole text is `message` and which still Is() `cause`.
  static Error Wrap(const Error& cause, std::string message);
  // An error from the system: "<op>: <strerror>" carrying errnum for Errno().
  static Error FromErrno(int errnum, std::string_view op);
  // Both errors in one: the texts on two lines; Is() finds either.
  static Error Join(const Error& first, const Error& second);

  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;
  // True when this error is `target` or wraps or joins it.
  bool Is(const Error& target) const;
  // The first errno found along the chain, 0 when none.
  int Errno() const;
  // The first SQLSTATE found along the chain, empty when none.
  std::string_view SQLState() const;
  Error WithSQLState(std::string sqlstate) const;
  // The table and the constraint an integrity error names (the client sees them beside the
  // SQLSTATE): the first found along the chain, empty when none.
  std::string_view Table() const;
  std::string_view Constraint() const;
  Error WithTable(std::string table) const;
  Error WithConstraint(std::string constraint) const;

  // Lets `return err;` work in functions that return Result<T>.
  template <class T>
  operator std::expected<T, Error>() const {
    return std::unexpected(*this);
  }

 private:
  struct Rep;
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  // A copy of this error's text and fields changed by set, wrapping this error (error.cc).
  template <class Set>
  Error withField(Set set) const;
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "{}: at offset {}", ...) : the cause's text is not added implicitly; pass
// cause.message() where the text should hold it.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
inline Error ToError(const Error& e) { return e; }
template <class T>
Error ToError(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}
}  // namespace detail

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    if (::vorn::Error vorn_err_ = ::vorn::detail::ToError(expr); !vorn_err_.ok()) \
      return vorn_err_;                                                    \
  } while (0)

#define VORN_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  decl = std::move(*tmp)

#define ASSIGN_OR_RETURN(decl, expr) \
  VORN_ASSIGN_OR_RETURN_IMPL(VORN_CONCAT(vorn_result_, __LINE__), decl, expr)
