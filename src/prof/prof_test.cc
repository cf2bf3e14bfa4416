/*
 * Builds small span trees and checks what the span functions leave in them: the effect of a
 * missing span, counter totals, walk order and elapsed time.
 */
#include "prof/prof.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace vorn::prof {
namespace {

TEST(Span, MissingSpanOperationsDoNothing) {
  Span* none = nullptr;
  EXPECT_EQ(Child(none, "scan"), nullptr);
  Add(none, "rows", 5);
  End(none);
}

TEST(Span, CountersAddUpAndListInByteOrder) {
  auto root = Begin("statement");
  EXPECT_EQ(CounterText(*root), "");
  // Two adds to the same name must sum, 2 + 40 = 42, and not replace each other.
  Add(root.get(), "b", 2);
  Add(root.get(), "a", 1);
  Add(root.get(), "b", 40);
  Add(root.get(), "B", -3);  // upper case sorts first in byte order
  EXPECT_EQ(CounterText(*root), "B=-3 a=1 b=42");
}

TEST(Span, WalkIsPreOrderWithDepths) {
  auto root = Begin("statement");
  Span* scan = Child(root.get(), "scan");
  Child(scan, "point-read");
  Child(root.get(), "wal-append");
  std::vector<std::pair<int, std::string>> seen;
  Walk(*root, [&](int level, const Span& sp) { seen.emplace_back(level, sp.Name); });
  std::vector<std::pair<int, std::string>> want = {
      {0, "statement"}, {1, "scan"}, {2, "point-read"}, {1, "wal-append"}};
  EXPECT_EQ(seen, want);
}

TEST(Span, EndMeasuresFromTheSameStart) {
  auto root = Begin("statement");
  EXPECT_EQ(root->Elapsed.count(), 0);
  End(root.get());
  auto first = root->Elapsed;
  // The sleep lies between the two End calls and both measure from one start, so the second
  // Elapsed exceeds the first by at least the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  End(root.get());
  EXPECT_GE(root->Elapsed - first, std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace vorn::prof
