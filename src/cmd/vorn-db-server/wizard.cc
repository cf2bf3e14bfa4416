// The first-run wizard's life of the process: the setup key, the notes that tell the operator
// where to go, and serving until a finish replaces the process.
#include "cmd/vorn-db-server/listen.h"
#include "cmd/vorn-db-server/node.h"
#include "fsutil/fsutil.h"
#include "server/server.h"
#include "setup/setup.h"

namespace vorn::node {

int RunWizard(const Flags& flags) {
  setup::Server wizard;
  wizard.ConfigPath = flags.Config;
  wizard.Listen = flags.SetupListen;
  wizard.Version = std::string(server::Version);
  wizard.UI = &setup::WebUI();
  // The finish holds the data root's lock, so that no node running there overwrites the
  // administrator it writes; it is released before the process is replaced.
  wizard.LockRoot = [](const std::string& root) -> Result<std::shared_ptr<void>> {
    ASSIGN_OR_RETURN(RootLock lock, RootLock::Try(root));
    if (!lock.Held()) {
      return Errorf("dbm: data root {} is already in use by another process (pid {})", Quote(root),
                    lock.Content());
    }
    return std::shared_ptr<void>(std::make_shared<RootLock>(std::move(lock)));
  };
  auto key = wizard.EnsureToken();
  if (!key.has_value()) {
    Note(key.error().message());
    return 1;
  }
  // Bound before the notes go out, so that a reader of the address can connect at once.
  auto fd = ListenTCP(flags.SetupListen);
  if (!fd.has_value()) {
    Note(fd.error().message());
    return 1;
  }
  if (key->second) {
    Note(fmt::format("vorn-db: setup key {} (also in {})", key->first, wizard.tokenPath()));
  }
  Note(fmt::format("vorn-db: no config at {} — first-run setup at http://{}/?key={}", flags.Config,
                   flags.SetupListen, key->first));
  Note(fmt::format("vorn-db: (from loopback the key is not required; e.g. an SSH tunnel to {})",
                   flags.SetupListen));
  // Serving ends only with an error: a finish replaces the process, and a replacement that
  // failed leaves the node unstarted, which is a failure too.
  Error err = wizard.Serve(*fd);
  Note(fmt::format("vorn-db: first-run setup: {}", err.message()));
  return 1;
}

}  // namespace vorn::node
