// The control group memory limit and the memory budgets derived from it.
//
// cgroup v2: /proc/self/cgroup holds the line "0::<path>" for the unified hierarchy; from
// /sys/fs/cgroup/<path> upwards, the first level where memory.high or memory.max holds a
// positive decimal number gives the limit (memory.high when it is the lower one or the only
// one; "max" means no limit at that level). cgroup v1, only without a unified line:
// /sys/fs/cgroup/memory/memory.limit_in_bytes, where values of 2^50 and more mean no limit.
#include "config/cgroup.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "config/config.h"
#include "fsutil/fsutil.h"

namespace vorn::config {

namespace detail {

namespace {

// A decimal int64 of the whole text, or nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Lexical clean of a rooted or relative slash path ("." for nothing), as path.Clean does.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string parentDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(p).substr(0, slash + 1));
}

// root joined with rel, rel cleaned as a rooted path so that ".." never leaves root.
std::string under(const std::string& root, std::string_view rel) {
  std::string inner = cleanPath("/" + std::string(rel));
  if (root.empty() || root == "/") return inner;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return inner == "/" ? r : r + inner;
}

// A positive decimal limit in the file, or nullopt.
std::optional<int64_t> positiveFile(const ReadFileFn& read, const std::string& path) {
  auto text = read(path);
  if (!text.has_value()) return std::nullopt;
  auto v = parseInt(TrimSpace(*text));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> cgroupMemoryLimit(const std::string& root, const ReadFileFn& read) {
  std::optional<std::string> group;
  if (auto text = read(under(root, "proc/self/cgroup")); text.has_value()) {
    std::string_view rest = *text;
    while (!group) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      // At most three parts: hierarchy id, controllers, path (which may hold ':').
      size_t c1 = line.find(':');
      size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
      if (c2 != std::string_view::npos && line.substr(0, c1) == "0" && c2 == c1 + 1) {
        group = std::string(line.substr(c2 + 1));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (group) {
    std::string path = *group;
    for (;;) {
      // The group path is cleaned as a rooted path, so ".." never leaves the cgroup tree.
      std::string dir = "sys/fs/cgroup" + cleanPath("/" + path);
      std::optional<int64_t> max = positiveFile(read, under(root, dir + "/memory.max"));
      std::optional<int64_t> high = positiveFile(read, under(root, dir + "/memory.high"));
      if (high && (!max || *max > *high)) return high;
      if (max) return max;
      if (path == "/" || path == "." || path.empty()) return std::nullopt;
      path = parentDir(path);
    }
  }
  auto v1 = positiveFile(read, under(root, "sys/fs/cgroup/memory/memory.limit_in_bytes"));
  if (v1 && *v1 <= (int64_t(1) << 50) - 1) return v1;
  return std::nullopt;
}

}  // namespace detail

std::optional<int64_t> CgroupMemoryLimit() {
  return detail::cgroupMemoryLimit("/", [](const std::string& path) { return fsutil::ReadFile(path); });
}

std::vector<std::string> Config::DeriveMemoryDefaults(int64_t limit) {
  const int64_t quarter = limit / 4;
  constexpr int64_t MiB = 1048576;
  std::vector<std::string> notes;
  auto fill = [&](int64_t& budget, int64_t lo, int64_t hi, const char* name) {
    if (budget != 0) return;
    budget = std::clamp(quarter, lo, hi);
    notes.push_back(fmt::format("{}={}MiB", name, budget / MiB));
  };
  fill(Engine.MemBudget, 32 * MiB, 512 * MiB, "mem_budget");
  fill(Engine.QueryMemBudget, 16 * MiB, 1024 * MiB, "query_mem_budget");
  fill(Engine.UniqueIndexBudget, 16 * MiB, 512 * MiB, "unique_index_budget");
  return notes;
}

}  // namespace vorn::config
