// Migrations: a database changed on a full working copy that is then swapped in whole or
// thrown away, and the repair at start of a swap a crash interrupted.
//
// On disk, beside <root>/dbs/<name>/ (the live database, closed after a checkpoint): the copy
// <root>/dbs/<name>.shadow/ while the migration is open, and briefly <root>/dbs/<name>.old/
// (the former live directory) while a commit swaps them. After a crash at any point the next
// start leaves exactly one directory for the name: a .shadow tree is removed; a .old tree is
// renamed back when <name> is missing (the commit stopped between its renames), else removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbm/dbm.h"
#include "fsutil/fsutil.h"

extern char** environ;

namespace vorn::dbm {
namespace {

bool examinable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs cp with args (found on PATH, no shell), its standard output and error collected.
Error runCopy(const std::vector<std::string>& args, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("cp"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "cp", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error::FromErrno(rc, "exec cp");
  }
  char buf[4096];
  for (;;) {
    auto n = fsutil::ReadSome(fds[0], buf, sizeof buf, "cp output");
    if (!n.has_value() || *n == 0) break;
    if (output->size() < 65536) output->append(buf, *n);  // enough to say what went wrong
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait cp");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  return Errorf("signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An archive copy of the tree (contents cloned where the file system can), then synced.
Error copyTree(const std::string& src, const std::string& dst) {
  std::string out;
  if (!runCopy({"-a", "--reflink=auto", src, dst}, &out).ok()) {
    RETURN_IF_ERROR(fsutil::RemoveAll(dst));
    out.clear();
    if (Error err = runCopy({"-a", src, dst}, &out); !err.ok()) {
      return Errorf("dbm: copy {}: {}: {}", src, err.message(), trimmed(out));
    }
  }
  return fsutil::SyncTree(dst);
}

}  // namespace

void Manager::unmarkMigrating(const std::string& name) {
  MutexLock l(mu_);
  migrating_.erase(name);
}

Result<std::shared_ptr<Migration>> Manager::BeginMigration(std::string_view nameView) {
  const std::string name(nameView);
  std::shared_ptr<DB> live;
  {
    MutexLock l(mu_);
    if (!ValidName(name)) return ErrNoDB;
    if (migrating_.contains(name)) return Errorf("dbm: database {} is already migrating", Quote(name));
    if (!examinable(dbDir(name))) return ErrNoDB;
    migrating_[name] = false;
    {
      ReaderLock v(viewMu_);
      if (auto it = open_.find(name); it != open_.end()) live = it->second.master();
    }
    if (live) {
      setOpenLocked(name, nullptr);
    } else {
      auto opened = openAt(name, dbDir(name));
      if (!opened.has_value()) {
        migrating_.erase(name);
        return opened.error();
      }
      live = std::move(*opened);
    }
  }
  auto fail = [&](Error err) {
    unmarkMigrating(name);
    return err;
  };
  // The copy is in no open set, so no fold hook flushes its unique indexes: flush them here.
  Error err = live->FlushUniqueAll();
  if (err.ok()) err = live->store_->Checkpoint();
  if (!err.ok()) {
    (void)closeDB(*live);
    return fail(err);
  }
  if (Error err = closeDB(*live); !err.ok()) return fail(err);
  // Deletions that read views kept pending name their files by identity, which a copy does
  // not keep: finish them in the live directory before it is copied.
  if (Error err = engine::Store::FinishDeletions(dbDir(name)); !err.ok()) return fail(err);
  const std::string shadow = shadowDir(name);
  (void)fsutil::RemoveAll(shadow);
  if (examinable(shadow)) {
    // cp would copy into it rather than as it.
    return fail(Errorf("dbm: cannot remove the leftover copy {}", shadow));
  }
  if (Error err = copyTree(dbDir(name), shadow); !err.ok()) {
    (void)fsutil::RemoveAll(shadow);
    return fail(err);
  }
  std::shared_ptr<DB> copy;
  {
    MutexLock l(mu_);
    auto opened = openAt(name, shadow);
    if (!opened.has_value()) {
      migrating_.erase(name);
      (void)fsutil::RemoveAll(shadow);
      return opened.error();
    }
    copy = std::move(*opened);
    copy->bus_.store(nullptr, std::memory_order_release);
    migrating_[name] = true;
  }
  return std::shared_ptr<Migration>(new Migration(name, shadow, std::move(copy)));
}

Error Manager::CommitMigration(Migration& m) {
  if (m.ended_) return Errorf("dbm: the migration of {} has ended", Quote(m.name_));
  DB& copy = *m.db_;
  RETURN_IF_ERROR(copy.FlushUniqueAll());
  RETURN_IF_ERROR(copy.store_->Checkpoint());
  RETURN_IF_ERROR(closeDB(copy));
  MutexLock l(mu_);
  const std::string live = dbDir(m.name_), old = oldDir(m.name_), dbs = root_ + "/dbs";
  (void)fsutil::RemoveAll(old);
  RETURN_IF_ERROR(fsutil::Rename(live, old));
  if (Error err = fsutil::Rename(m.shadowDir_, live); !err.ok()) {
    (void)fsutil::Rename(old, live);
    (void)fsutil::SyncDir(dbs);
    return err;
  }
  RETURN_IF_ERROR(fsutil::SyncDir(dbs));
  (void)fsutil::RemoveAll(old);
  (void)fsutil::SyncDir(dbs);
  migrating_.erase(m.name_);
  m.ended_ = true;
  return {};
}

Error Manager::AbortMigration(Migration& m) {
  if (m.ended_) return {};
  (void)closeDB(*m.db_);  // a copy already closed by a failed commit answers ErrClosed
  (void)fsutil::RemoveAll(m.shadowDir_);
  m.ended_ = true;
  unmarkMigrating(m.name_);
  return {};
}

Error Manager::recoverMigrations() {
  const std::string dbs = root_ + "/dbs";
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(dbs, &missing));
  for (const fsutil::DirEntry& e : entries) {
    const std::string path = dbs + "/" + e.Name;
    if (e.Name.ends_with(".shadow")) {
      (void)fsutil::RemoveAll(path);
    } else if (e.Name.ends_with(".old")) {
      const std::string base = path.substr(0, path.size() - 4);
      struct stat st;
      if (::stat(base.c_str(), &st) != 0 && errno == ENOENT) {
        (void)fsutil::RenameSync(path, base);
      } else {
        (void)fsutil::RemoveAll(path);
      }
    }
  }
  return {};
}

}  // namespace vorn::dbm
