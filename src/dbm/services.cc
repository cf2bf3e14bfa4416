// The calls an open database makes of the node bus and the operations log.
#include "dbm/services.h"

#include "bus/bus.h"
#include "obs/obs.h"

namespace vorn::dbm {

std::string dataChannel(std::string_view db) { return bus::Data(db); }

void publish(bus::Bus* b, std::string_view channel, std::string_view payload) {
  if (b != nullptr) b->Publish(channel, payload);
}

void opsDebug(obs::Log* log, const std::string& msg) {
  if (log != nullptr) log->Write("DEBUG", msg);
}

void opsWarn(obs::Log* log, const std::string& msg) {
  if (log != nullptr) log->Write("WARN", msg);
}

}  // namespace vorn::dbm
