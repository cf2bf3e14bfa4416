// Prepared statements and portals of the reduced extended protocol.
#include "server/pg_ext.h"

#include "server/pg_query.h"

namespace vorn::server {

namespace {
std::string quoteTarget(char t) { return Quote(std::string_view(&t, 1)); }
}  // namespace

namespace {

Error errTooMany(std::string_view what) {
  return Errorf("too many {} on this connection (at most {}, {} bytes) — close some first", what,
                kMaxPrepared, kMaxPreparedBytes)
      .WithSQLState("54000");
}

// Bytes the entry under this name counts for now, or 0 if there is none, so the callers can use
// bytes - old + new for an insert and a replacement alike.
template <class Map>
size_t heldBytes(const Map& m, std::string_view name, size_t (*size)(const typename Map::mapped_type&)) {
  auto it = m.find(name);
  return it == m.end() ? 0 : name.size() + size(it->second);
}

size_t stmtSize(const preparedRef& p) { return p->query.size(); }
// A portal counts its statement's text again although it shares it, because it can keep that text
// alive after the statement is dropped.
size_t portalSize(const boundPortal& p) { return p.stmt->query.size(); }

}  // namespace

const sql::Statement* preparedStmt::parsed() {
  if (!parseTried_) {
    // Set before parsing, so a text that fails to parse is tried only once.
    parseTried_ = true;
    if (auto st = sql::Parse(query); st.has_value()) parsed_.emplace(std::move(*st));
  }
  return parsed_ ? &*parsed_ : nullptr;
}

Error errBindParameters() { return Error::New("bind parameters are not supported; inline the values"); }

Error extState::parse(const ParseMsg& m) {
  // A statement written for parameters can never run here: say so now rather than at Describe
  // (with a parse error of "$1") or at Bind.
  if (hasPlaceholder(m.Query)) return errBindParameters();
  // Done before the bounds are checked: the portal's bytes are free for the new text, and the
  // portal is gone even if the Parse is then refused.
  if (m.Name.empty()) endPortal(std::string_view());
  const size_t old = heldBytes(stmts, m.Name, stmtSize);
  const bool replaces = stmts.contains(m.Name);
  // The count limits new names only, so a replacement passes with 1000 held. With bytes at 100,
  // replacing a 10-byte entry by one of 21 gives 111.
  if ((!replaces && stmts.size() >= kMaxPrepared) ||
      bytes - old + m.Name.size() + m.Query.size() > kMaxPreparedBytes)
    return errTooMany("prepared statements");
  // Replacing makes a new object instead of changing the old one, so portals already bound keep
  // the text they were bound to.
  stmts.insert_or_assign(std::string(m.Name), std::make_shared<preparedStmt>(std::string(m.Query)));
  bytes = bytes - old + m.Name.size() + m.Query.size();
  return Error();
}

Error extState::bind(const BindMsg& m) {
  if (m.ParamCount > 0) return errBindParameters();
  if (m.AnyBinaryResult)
    return Error::New(
        "binary result format is not supported; request text (with pgx v5, set "
        "default_query_exec_mode=simple_protocol; with pgx v4, prefer_simple_protocol=true)");
  auto it = stmts.find(m.Statement);
  if (it == stmts.end())
    return Errorf("prepared statement {} does not exist", Quote(m.Statement));
  // Nothing has changed up to here, so a refused Bind leaves an existing portal of that name as it
  // was.
  const size_t old = heldBytes(portals, m.Portal, portalSize);
  const bool replaces = portals.contains(m.Portal);
  const size_t add = m.Portal.size() + it->second->query.size();
  if ((!replaces && portals.size() >= kMaxPrepared) || bytes - old + add > kMaxPreparedBytes)
    return errTooMany("portals");
  // Binding again starts with noRows false, until a Describe of the portal sets it.
  portals.insert_or_assign(std::string(m.Portal), boundPortal{it->second, false});
  bytes = bytes - old + add;
  return Error();
}

Result<preparedStmt*> extState::describe(const DescribeMsg& m) const {
  if (m.Target == 'S') {
    auto it = stmts.find(m.Name);
    if (it == stmts.end()) return Errorf("prepared statement {} does not exist", Quote(m.Name));
    // The pointer is borrowed from the map's entry, so use it before another message can replace
    // or drop the statement.
    return it->second.get();
  }
  if (m.Target == 'P') {
    auto it = portals.find(m.Name);
    if (it == portals.end()) return Errorf("portal {} does not exist", Quote(m.Name));
    return it->second.stmt.get();
  }
  return Errorf("invalid Describe target {}", quoteTarget(m.Target));
}

Result<preparedRef> extState::execute(const ExecuteMsg& m) const {
  if (m.MaxRows != 0)
    return Error::New("row-limited Execute (MaxRows>0) is not supported; fetch the whole portal");
  auto it = portals.find(m.Portal);
  if (it == portals.end()) return Errorf("portal {} does not exist", Quote(m.Portal));
  // Handing out a shared reference keeps the text and its parse alive even when the portal is
  // erased.
  return it->second.stmt;
}

void extState::endPortal(std::string_view name) {
  auto it = portals.find(name);
  if (it == portals.end()) return;
  // Subtracted before the erase, which may release the last reference to the statement. The sum
  // must match what bind added.
  bytes -= name.size() + it->second.stmt->query.size();
  portals.erase(it);
}

// Portals bound to the statement stay usable and keep their own share of bytes.
void extState::dropStatement(decltype(stmts)::iterator it) {
  bytes -= it->first.size() + it->second->query.size();
  stmts.erase(it);
}

bool extState::Deallocate(std::string_view name) {
  auto it = stmts.find(name);
  // The unnamed statement is reported as not found, even when one is held.
  if (it == stmts.end() || name.empty()) return false;
  dropStatement(it);
  return true;
}

void extState::DeallocateAll() {
  for (auto it = stmts.begin(); it != stmts.end();) {
    if (it->first.empty()) {
      ++it;
    } else {
      // Erasing invalidates the erased iterator, so it is advanced first.
      dropStatement(it++);
    }
  }
}

Error extState::close(const CloseMsg& m) {
  if (m.Target == 'S') {
    auto it = stmts.find(m.Name);
    // Unlike Deallocate, this also removes the unnamed statement.
    if (it != stmts.end()) dropStatement(it);
    return Error();
  }
  if (m.Target == 'P') {
    endPortal(m.Name);
    return Error();
  }
  return Errorf("invalid Close target {}", quoteTarget(m.Target));
}

}  // namespace vorn::server
