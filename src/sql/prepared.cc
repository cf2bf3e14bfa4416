// DEALLOCATE: closes one of the connection's prepared statements by name, or all of them, as
// drivers do when their statement cache evicts an entry or after a ROLLBACK or a DROP.
#include "sql/admin.h"
#include "sql/exec.h"

namespace vorn::sql {

vorn::Result<Result> execDeallocate(Session& sess, const Deallocate& st) {
  if (st.All) {
    if (sess.Prepared != nullptr) sess.Prepared->DeallocateAll();
    return tagResult("DEALLOCATE ALL");
  }
  if (sess.Prepared == nullptr || !sess.Prepared->Deallocate(st.Name)) {
    return Errorf("prepared statement {} does not exist", Quote(st.Name)).WithSQLState("26000");
  }
  return tagResult("DEALLOCATE");
}

}  // namespace vorn::sql
