// Prepared statements and portals of the reduced extended protocol.
#include "server/pg_ext.h"

namespace vorn::server {

namespace {
std::string quoteTarget(char t) { return Quote(std::string_view(&t, 1)); }
}  // namespace

void extState::parse(const ParseMsg& m) {
  if (m.Name.empty()) portals.erase(std::string_view());
  stmts.insert_or_assign(std::string(m.Name), std::string(m.Query));
}

Error extState::bind(const BindMsg& m) {
  if (m.ParamCount > 0) return Error::New("bind parameters are not supported; inline the values");
  if (m.AnyBinaryResult)
    return Error::New(
        "binary result format is not supported; request text (with pgx, set "
        "default_query_exec_mode=simple_protocol)");
  auto it = stmts.find(m.Statement);
  if (it == stmts.end())
    return Errorf("prepared statement {} does not exist", Quote(m.Statement));
  portals.insert_or_assign(std::string(m.Portal), boundPortal{it->second, false});
  return Error();
}

Result<std::string_view> extState::describe(const DescribeMsg& m) const {
  if (m.Target == 'S') {
    auto it = stmts.find(m.Name);
    if (it == stmts.end()) return Errorf("prepared statement {} does not exist", Quote(m.Name));
    return std::string_view(it->second);
  }
  if (m.Target == 'P') {
    auto it = portals.find(m.Name);
    if (it == portals.end()) return Errorf("portal {} does not exist", Quote(m.Name));
    return std::string_view(it->second.query);
  }
  return Errorf("invalid Describe target {}", quoteTarget(m.Target));
}

Result<std::string_view> extState::execute(const ExecuteMsg& m) const {
  if (m.MaxRows != 0)
    return Error::New("row-limited Execute (MaxRows>0) is not supported; fetch the whole portal");
  auto it = portals.find(m.Portal);
  if (it == portals.end()) return Errorf("portal {} does not exist", Quote(m.Portal));
  return std::string_view(it->second.query);
}

void extState::endPortal(std::string_view name) {
  auto it = portals.find(name);
  if (it != portals.end()) portals.erase(it);
}

Error extState::close(const CloseMsg& m) {
  if (m.Target == 'S') {
    auto it = stmts.find(m.Name);
    if (it != stmts.end()) stmts.erase(it);
    return Error();
  }
  if (m.Target == 'P') {
    endPortal(m.Name);
    return Error();
  }
  return Errorf("invalid Close target {}", quoteTarget(m.Target));
}

}  // namespace vorn::server
