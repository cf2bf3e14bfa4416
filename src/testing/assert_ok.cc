// The failure text of ASSERT_OK and EXPECT_OK.
#include "testing/assert_ok.h"

namespace vorn::testing {

::testing::AssertionResult IsOk(const char* expr, const Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

}  // namespace vorn::testing
