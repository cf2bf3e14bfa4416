// The UUID text form: only the hyphenated 8-4-4-4-12 form of hexadecimal digits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base.h"

namespace vorn {
namespace {

TEST(IsUUID, AcceptsOnlyTheHyphenatedForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0A1B2C3D-0000-4000-8000-00000000000F", true},
      {"0a1b2c3d-0000-4000-8000-00000000000f", true},
      {"0A1B2C3D000040008000000000000000F", false},
      {"{0A1B2C3D-0000-4000-8000-00000000000F}", false},
      {"0A1B2C3D-0000-4000-8000-00000000000G", false},
      {"0A1B2C3D-0000-4000-8000-00000000000F ", false},
      {"0A1B2C3D0-000-4000-8000-00000000000F", false},
      {"", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsUUID(s), want) << s;
}

}  // namespace
}  // namespace vorn
