// Profile spans: a named timing span with counters and children, the tree a profiled statement
// builds while it runs. Every operation accepts a missing span (nullptr) and then does nothing,
// so engines call them unconditionally and an unprofiled statement pays one test per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::prof {

struct Span {
  std::string Name;
  std::chrono::nanoseconds Elapsed{0};  // set by End; 0 until then
  std::map<std::string, int64_t, std::less<>> Counters;  // ascending byte order of names
  std::vector<std::unique_ptr<Span>> Children;           // in the order they were started
  std::chrono::steady_clock::time_point start;
};

// A new root span, started now. The caller owns the tree.
std::unique_ptr<Span> Begin(std::string_view name);

// A new span started now and appended to parent's children; nullptr when parent is nullptr.
// The parent owns it.
Span* Child(Span* parent, std::string_view name);

// Adds n to the named counter (created at 0).
inline void Add(Span* sp, std::string_view counter, int64_t n) {
  if (sp == nullptr) return;
  auto it = sp->Counters.find(counter);
  if (it == sp->Counters.end()) it = sp->Counters.emplace(std::string(counter), 0).first;
  it->second += n;
}

// Sets Elapsed to the time since the span started; calling it again measures again from the
// same start.
inline void End(Span* sp) {
  if (sp == nullptr) return;
  sp->Elapsed = std::chrono::steady_clock::now() - sp->start;
}

// The counters as "name=value" pairs in ascending byte order of the names, joined by one
// space; empty when there are none.
std::string CounterText(const Span& sp);

// Calls fn(level, span) for every span of the tree, depth first, a span before its children.
void Walk(const Span& root, const std::function<void(int level, const Span&)>& fn);

}  // namespace vorn::prof
