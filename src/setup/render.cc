// The configuration file the wizard writes: the data root, the two listeners and the TLS
// pair; every other setting keeps its default.
#include <fmt/format.h>

#include "config/config.h"
#include "setup/setup.h"

namespace vorn::setup {

std::string renderTOML(const finishReq& req) {
  return fmt::format(
      "# Written by the vorn-db first-run wizard. No credentials live here:\n"
      "# the admin is in the user store (SCRAM-hashed); reset a forgotten\n"
      "# password with: vorn-db-server -config <this file> -reset-admin <user>\n"
      "\n"
      "root = {}\n"
      "\n"
      "[listen]\n"
      "pg   = {}\n"
      "http = {}\n"
      "\n"
      "[tls]\n"
      "cert = {}\n"
      "key  = {}\n",
      config::TOMLString(req.Root), config::TOMLString(req.PG), config::TOMLString(req.HTTP),
      config::TOMLString(req.TLSCert), config::TOMLString(req.TLSKey));
}

}  // namespace vorn::setup
