// Span construction, counter text and the depth-first walk.
#include "prof/prof.h"

#include <fmt/format.h>

namespace vorn::prof {

std::unique_ptr<Span> Begin(std::string_view name) {
  auto sp = std::make_unique<Span>();
  sp->Name = std::string(name);
  sp->start = std::chrono::steady_clock::now();
  return sp;
}

// A null parent gives null, so nested calls pass it down unchecked. The parent owns the new span,
// and the returned pointer survives growth of Children because only the owning pointers move.
Span* Child(Span* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  parent->Children.push_back(Begin(name));
  return parent->Children.back().get();
}

// Counters a at 3 and b at 40 give "a=3 b=40"; no counters give an empty string.
std::string CounterText(const Span& sp) {
  std::string out;
  for (const auto& [name, v] : sp.Counters) {
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}={}", name, v);
  }
  return out;
}

namespace {
// Calls fn on a span before its children, which get level + 1.
void walk(const Span& sp, int level, const std::function<void(int, const Span&)>& fn) {
  fn(level, sp);
  for (const auto& c : sp.Children) walk(*c, level + 1, fn);
}
}  // namespace

void Walk(const Span& root, const std::function<void(int level, const Span&)>& fn) { walk(root, 0, fn); }

}  // namespace vorn::prof
