// ASSERT_OK and friends pass on success, fail with the error's message otherwise, and
// evaluate their expression once.
#include "testing/assert_ok.h"

#include <gtest/gtest-spi.h>

#include <memory>
#include <string>

namespace vorn::testing {
namespace {

// Exercises the assertion macros on success and on error. Two small functions supply a Result
// holding 42 and one holding an error, and gtest's spi macros catch the expected failures so that
// the test around them passes. Where a fatal failure must return early, the statement sits in its
// own void function, and a namespace-level flag shows whether it ran on.
Result<int> fortyTwo() { return 42; }
Result<int> refused() { return Errorf("table {} is read-only", Quote("t")); }

// EXPECT_FATAL_FAILURE takes no local variables: the statements under test are functions.
void fillFromResult(std::unique_ptr<std::string>& out) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
  ASSERT_OK_AND_ASSIGN(out, Result<std::unique_ptr<std::string>>(std::make_unique<std::string>("moved")));
}
bool reachedAfterError = false;
void assignFromError() {
  ASSERT_OK_AND_ASSIGN(int v, refused());
  reachedAfterError = v >= 0;
}

TEST(AssertOkTest, PassesOnEmptyErrorAndValue) {
  EXPECT_OK(Error());
  EXPECT_OK(fortyTwo());
  ASSERT_OK(Result<void>());
  ASSERT_OK_AND_ASSIGN(int v, fortyTwo());
  EXPECT_EQ(v, 42);
}

TEST(AssertOkTest, FailurePrintsExpressionAndMessage) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error::New("disk on fire")), "disk on fire");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(refused()), "refused() failed: table \"t\" is read-only");
  EXPECT_FATAL_FAILURE(ASSERT_OK(refused()), "is read-only");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Result<void>(std::unexpected(Error::New("gone")))), "gone");
}

TEST(AssertOkTest, AssignMovesTheValueAndStopsOnError) {
  std::unique_ptr<std::string> got;
  fillFromResult(got);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "moved");

  reachedAfterError = false;
  EXPECT_FATAL_FAILURE(assignFromError(), "is read-only");
  EXPECT_FALSE(reachedAfterError);
}

TEST(AssertOkTest, EvaluatesOnce) {
  int calls = 0;
  auto counted = [&calls]() -> Result<int> {
    calls++;
    return calls;
  };
  EXPECT_OK(counted());
  ASSERT_OK_AND_ASSIGN(int n, counted());
  // EXPECT_OK made the first call, so this value is 2; a macro that evaluated its expression twice
  // would give more.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vorn::testing
