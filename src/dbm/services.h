// The node services an open database talks to, behind the few calls dbm makes of them: data
// notices on the bus and engine debug lines into the operations log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "dbm/dbm.h"

namespace vorn::dbm {

// "v_data." + db.
std::string dataChannel(std::string_view db);
void publish(bus::Bus* b, std::string_view channel, std::string_view payload);
// One DEBUG entry holding msg as it stands.
void opsDebug(obs::Log* log, const std::string& msg);
void opsWarn(obs::Log* log, const std::string& msg);

}  // namespace vorn::dbm
