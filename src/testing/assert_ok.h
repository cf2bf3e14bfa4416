// ASSERT_OK, EXPECT_OK and ASSERT_OK_AND_ASSIGN for vorn::Error and vorn::Result<T>: a failure
// names the expression and prints the error's message, where ASSERT_TRUE(r.ok()) says "false".
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/base.h"

namespace vorn::testing {

// The predicate formatters behind the macros: success when err is empty or r holds a value.
::testing::AssertionResult IsOk(const char* expr, const Error& err);
template <class T>
::testing::AssertionResult IsOk(const char* expr, const Result<T>& r) {
  return r.has_value() ? ::testing::AssertionSuccess() : IsOk(expr, r.error());
}

}  // namespace vorn::testing

// Both take a trailing `<< "context"` like any gtest assertion.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::vorn::testing::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::vorn::testing::IsOk, expr)

// ASSERT_OK_AND_ASSIGN(auto rows, store.Scan(...)): asserts the Result holds a value and moves
// it into decl. Like ASSERT_*, it returns from the enclosing void function on failure.
#define VORN_ASSERT_OK_AND_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                    \
  ASSERT_OK(tmp);                                       \
  decl = std::move(*tmp)
#define ASSERT_OK_AND_ASSIGN(decl, expr) \
  VORN_ASSERT_OK_AND_ASSIGN_IMPL(VORN_CONCAT(vorn_assert_result_, __LINE__), decl, expr)
