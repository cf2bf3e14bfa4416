// Whole segment files in and out of a table: one channel of a part written out as a stand-alone
// segment file, a staging directory of such files attached as a new part, and its detachment.
//
// An attached part is data/t<table>/p<part>/ with one c<channel>.seg per channel (a segment
// file, never a pack), part ids from AttachPartBase (1000000) up to 2^52 - 1.
#include <errno.h>
#include <fcntl.h>

#include <charconv>

#include "engine/parallel.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {
namespace {

// "c<channel>.seg" exactly.
bool stagedChannel(std::string_view name, uint32_t* ch) {
  if (name.size() < 6 || name[0] != 'c' || !name.ends_with(".seg") || name[1] == '+') return false;
  std::string_view num = name.substr(1, name.size() - 5);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *ch);
  return ec == std::errc() && p == num.data() + num.size() && name == fmt::format("c{}.seg", *ch);
}

Error writeWhole(const std::string& dest, std::string_view bytes) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(dest, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  Error err = fsutil::WriteAll(fd, bytes, dest);
  Error closed = fsutil::CloseFile(fd, dest);
  RETURN_IF_ERROR(err);
  return closed;
}

// Every block of r decodes (checksums, lengths, columns), checked on several threads in
// stretches of neighbouring blocks; the error named is that of the first bad block.
Error checkBlocks(const segment::Reader& r, const std::string& path) {
  const size_t n = r.NumBlocks();
  const size_t workers = mergeWorkers();
  const size_t stretches = std::min(n, workers * 4);
  std::vector<Error> errs(stretches);
  std::vector<size_t> bad(stretches, n);
  runParallel(stretches, workers, [&](size_t k) {
    segment::DecodedBlock b;
    for (size_t i = k * n / stretches; i < (k + 1) * n / stretches; i++) {
      if (Error berr = r.Block(i, b); !berr.ok()) {
        errs[k] = std::move(berr);
        bad[k] = i;
        return;
      }
    }
  });
  for (size_t k = 0; k < stretches; k++) {
    if (!errs[k].ok()) return Wrapf(errs[k], "engine: attach: {}: block {}: {}", path, bad[k], errs[k].message());
  }
  return {};
}

// A staged file is attached only when it is a readable segment of this table's channel, of
// the kind the channel is declared with: a file of another table or channel, or a damaged
// one, would otherwise surface only when a read first opens it.
Error checkStaged(const std::string& path, uint32_t table, uint32_t ch, const TableDef* td) {
  auto opened = segment::Reader::Open(path);
  if (!opened.has_value()) return Wrapf(opened.error(), "engine: attach: {}: {}", path, opened.error().message());
  std::unique_ptr<segment::Reader> r = std::move(*opened);
  const segment::Meta m = r->Meta();
  Error err;
  if (m.Table != table || m.Channel != ch) {
    err = Errorf("engine: attach: {} holds table {} channel {}, not table {} channel {}", path, m.Table, m.Channel,
                 table, ch);
  } else if (auto it = td->Channels.find(ch); it == td->Channels.end()) {
    err = Errorf("engine: attach: {}: table {} has no channel {}", path, table, ch);
  } else if (it->second.Kind != m.Kind) {
    err = Errorf("engine: attach: {} holds values of kind {}, channel {} is of kind {}", path, int(m.Kind), ch,
                 int(it->second.Kind));
  } else {
    err = checkBlocks(*r, path);
  }
  Error closed = r->Close();
  RETURN_IF_ERROR(err);
  return closed;
}

}  // namespace

Error copyFileSync(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(int in, fsutil::OpenFile(src, O_RDONLY));
  auto created = fsutil::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!created.has_value()) {
    (void)fsutil::CloseFile(in, src);
    return created.error();
  }
  int out = *created;
  auto fail = [&](Error err) {
    (void)fsutil::CloseFile(in, src);
    (void)fsutil::CloseFile(out, dst);
    (void)fsutil::RemoveFile(dst);
    return err;
  };
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = fsutil::ReadSome(in, buf.data(), buf.size(), src);
    if (!n.has_value()) return fail(n.error());
    if (*n == 0) break;
    if (Error err = fsutil::WriteAll(out, std::string_view(buf.data(), *n), dst); !err.ok()) return fail(err);
  }
  if (Error err = fsutil::Fsync(out, dst); !err.ok()) return fail(err);
  (void)fsutil::CloseFile(in, src);
  return fsutil::CloseFile(out, dst);
}

Error storeImpl::ExtractChannelSegment(uint32_t table, uint32_t channel, int64_t part, const std::string& dest) const {
  auto pack = segment::OpenPack(packPath(table, part));
  if (!pack.has_value()) {
    if (!fsutil::IsNotExist(pack.error())) return pack.error();
    ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadFile(segPath(chanKey{table, channel}, part)));
    return writeWhole(dest, bytes);
  }
  std::unique_ptr<segment::PackReader> p = std::move(*pack);
  std::string scratch;
  auto image = p->ChannelBytes(channel, scratch);
  Error err;
  if (!image.has_value()) {
    err = image.error();
  } else if (!image->has_value()) {
    err = Error::FromErrno(ENOENT, fmt::format("open {} channel {}", packPath(table, part), channel));
  } else {
    err = writeWhole(dest, **image);
  }
  Error closed = p->Close();
  RETURN_IF_ERROR(err);
  return closed;
}

Error storeImpl::AttachPartitionDir(uint32_t table, int64_t part, const std::string& staging) {
  if (part < AttachPartBase) return Errorf("engine: attach partition id {} below AttachPartBase", part);
  if (part >= kPackBase) return Errorf("engine: attach partition id {} beyond the attached range", part);
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(staging));
  struct staged {
    uint32_t ch;
    std::string from, to;
    bool renamed = false;
  };
  std::vector<staged> files;
  for (const fsutil::DirEntry& e : entries) {
    uint32_t ch;
    if (!e.IsDir && stagedChannel(e.Name, &ch)) files.push_back({ch, staging + "/" + e.Name, segPath({table, ch}, part)});
  }
  if (files.empty()) return Errorf("engine: staging dir holds no c*.seg files");
  std::shared_ptr<const TableDef> td = schema_->Table(table);
  if (!td) return Errorf("engine: attach: table {} is unknown", table);
  for (const staged& f : files) RETURN_IF_ERROR(checkStaged(f.from, table, f.ch, td.get()));
  {
    ReaderLock l(mu_);
    for (const auto& [k, list] : registry_) {
      if (k.table == table && std::binary_search(list->begin(), list->end(), part)) {
        return Errorf("engine: attach: table {} already has part {}", table, part);
      }
    }
  }
  // A detached part whose files a reader still holds keeps its directory until then.
  const std::string dir = partDir(table, part);
  if (fsutil::PathExists(dir)) return Errorf("engine: attach: {} exists", dir);
  RETURN_IF_ERROR(fsutil::MkdirAll(dir));

  // Staged files go back where they came from: a failed attach loses none of them.
  auto undo = [&](Error err) {
    for (staged& f : files) {
      if (f.renamed) {
        (void)fsutil::Rename(f.to, f.from);
      } else {
        (void)fsutil::RemoveFile(f.to);
      }
    }
    (void)fsutil::RemoveDir(dir);
    return err;
  };
  for (staged& f : files) {
    if (fsutil::Rename(f.from, f.to).ok()) {
      f.renamed = true;
    } else if (Error err = copyFileSync(f.from, f.to); !err.ok()) {
      return undo(err);
    }
  }
  if (Error err = fsutil::SyncTree(dir); !err.ok()) return undo(err);
  if (Error err = fsutil::SyncDir(tableDir(table)); !err.ok()) return undo(err);
  for (const staged& f : files) {
    if (!f.renamed) (void)fsutil::RemoveFile(f.from);  // copied: the staged copy is not needed
  }
  // The id may have named a detached part's files before: nothing cached of those may serve
  // the new ones.
  partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
  forgetPart(table, part);
  UniqueLock l(mu_);
  for (const staged& f : files) registryAdd(chanKey{table, f.ch}, part);
  publishLocked();
  return {};
}

Error storeImpl::DetachPartition(uint32_t table, int64_t part) {
  if (part < AttachPartBase) return Errorf("engine: partition {} is not an attached package", part);
  if (part >= kPackBase) return Errorf("engine: partition {} is not an attached package", part);
  auto listed = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    std::vector<chanKey> keys;
    for (const auto& [k, list] : registry_) {
      if (k.table == table && std::binary_search(list->begin(), list->end(), part)) keys.push_back(k);
    }
    return keys;
  };
  {
    ReaderLock l(mu_);
    if (listed().empty()) return {};
  }
  // As with a drop: recorded before the part leaves the registry, deleted once no view lists it.
  std::vector<std::pair<uint32_t, int64_t>> dirs{{table, part}};
  ASSIGN_OR_RETURN(std::vector<std::string> records, recordRetire(dirs, {}));
  std::shared_ptr<retiredFiles> held;
  {
    UniqueLock l(mu_);
    std::vector<chanKey> keys = listed();
    for (const chanKey& k : keys) registryRemove(k, part);
    if (keys.empty()) dirs.clear();  // detached meanwhile
    held = retireLocked(std::move(dirs), {}, std::move(records));
    publishLocked();
  }
  return releaseRetired(std::move(held));
}

}  // namespace vorn::engine
