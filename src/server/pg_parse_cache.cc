// The per-connection cache of parsed SELECT texts.
#include "server/pg_parse_cache.h"

namespace vorn::server {

// Searches the slots linearly and stamps each hit from a clock that keep compares to pick its
// victim; a returned pointer lasts until its slot is reused.
const sql::Statement* parseCache::find(std::string_view text) {
  for (entry& e : entries_) {
    if (e.st != nullptr && e.text == text) {
      e.used = ++clock_;
      return e.st.get();
    }
  }
  return nullptr;
}

const sql::Statement* parseCache::keep(std::string_view text, sql::Statement&& st) {
  // Refuses before moving from st, so the caller can still run it.
  if (text.size() > kMaxText || !std::holds_alternative<sql::Select>(st)) return nullptr;
  entry* slot = &entries_[0];
  for (entry& e : entries_) {
    if (e.st == nullptr) {
      slot = &e;
      break;
    }
    // With stamps 9, 2, 10, the slot stamped 2 gives way.
    if (e.used < slot->used) slot = &e;
  }
  slot->text.assign(text);
  slot->st = std::make_unique<const sql::Statement>(std::move(st));
  slot->used = ++clock_;
  return slot->st.get();
}

}  // namespace vorn::server
