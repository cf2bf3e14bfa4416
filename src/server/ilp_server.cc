// The line-protocol ingest server: connections, the write of a line and the ingest report.
//
// A line becomes one row of the time-series table its measurement names: the entity tag is
// the row's entity, the timestamp (nanoseconds) its time in milliseconds, and each field one
// channel value of the column of that name, created on first sight. A connection resolves
// its table and takes the table's shared lock once per batch of lines; in strict durability
// the lines it has already read (and that name the same table) go to the store as one batch,
// so that they share one log write and its fsync. Every line is still checked on its own and
// a refused line is dropped with its own log line.
#include "server/ilp_server.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread_weight.h"
#include "bus/bus.h"
#include "dbm/dbm.h"
#include "obs/obs.h"
#include "server/accept_loop.h"
#include "server/ilp_parse.h"
#include "server/pg_server.h"
#include "server/stream.h"
#include "server/text.h"

namespace vorn::server {

Result<std::shared_ptr<dbm::DB>> ManagerResolver::Open(std::string_view name) {
  return m_->Open(name);
}

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The most lines one batch holds, and the most line bytes (lines may be up to 1 MiB each). A
// connection holds its batch's rows and their log frames at once, so these bound its memory
// under a flood (8,192 lines and 1 MiB put ~3 MB on each of four flooding connections).
constexpr size_t kMaxBatch = 2048;
constexpr size_t kMaxBatchBytes = 256 << 10;
// How long a connection held back by folds that fail waits before it tries one again.
constexpr auto kFoldRetryPause = std::chrono::milliseconds(100);
// How often a connection held back while a fold runs looks whether it may read again.
constexpr auto kIntakePause = std::chrono::milliseconds(1);

// Whether a whole line has already arrived on the socket (and so can be read without
// waiting): its bytes are looked at, not taken.
bool lineWaiting(int fd) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return false;
  thread_local std::string peek;
  peek.resize(std::min<size_t>(size_t(avail), ILPLineReader::kInitialBuffer));
  ssize_t n;
  do {
    n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 && std::memchr(peek.data(), '\n', size_t(n)) != nullptr;
}

}  // namespace

// The write side of one connection: the open database, the table of the current batch with
// the database's time-series write holding its shared lock, and the rows built so far. Not
// shared between tasks.
class ilpWriter {
 public:
  using DropFn = std::function<void(const Error&)>;
  // mayBatch: lines already read may be held back and appended together.
  ilpWriter(ILPServer& srv, bool mayBatch, DropFn drop)
      : srv_(srv), mayBatch_(mayBatch), drop_(std::move(drop)) {}
  ~ilpWriter() { flush(); }

  // Checks one line and builds its row. Unless batching, the row is appended at once and the
  // append's error returned; a batched row waits for flush. An error means the line is
  // dropped (and nothing of it is pending).
  Error add(std::string_view line);
  // Appends the pending rows; when that fails every one of their lines is dropped.
  void flush();
  size_t pending() const { return n_; }
  // While the store's folds fall behind, waits (the socket stays unread, so the sender waits
  // too): from twice the merge size on until the running fold ends, and at the write stall
  // helping the folds along as a stalled writer would; ends early when stop says so.
  template <class Stop>
  void holdWhileFoldsBehind(Stop&& stop);
  uint64_t written() const { return written_; }

 private:
  Error openDB();
  Error beginTable();
  Error buildRow(record::RowDelta& d, int64_t ts);
  const catalog::Channel* column(size_t pos, std::string_view name);
  Error appendPending();

  ILPServer& srv_;
  const bool mayBatch_;
  DropFn drop_;
  std::shared_ptr<dbm::DB> db_;
  bool batching_ = false;

  // The current batch: its table (a copy taken under its lock, columns created since added),
  // the write holding the lock, and the first n_ of deltas_.
  catalog::Table tbl_;
  dbm::TsWrite write_;
  std::vector<record::RowDelta> deltas_;  // kept between batches with their capacity
  size_t n_ = 0;
  size_t bytes_ = 0;  // the batch's line bytes
  std::vector<size_t> hint_;  // by field position: where the column was found last

  ILPLine ln_;
  ILPField field_;
  uint64_t written_ = 0;
};

template <class Stop>
void ilpWriter::holdWhileFoldsBehind(Stop&& stop) {
  if (!db_) return;  // no line yet
  engine::Store& st = db_->Store();
  while (!stop()) {
    if (st.FoldsBehind()) {
      // The merge waits for the fold under way, then folds the full generation; one that fails
      // (a full disk) is tried again after a pause rather than in a loop.
      if (Error err = st.MergeIfStalled(); !err.ok()) std::this_thread::sleep_for(kFoldRetryPause);
    } else if (st.IntakeAhead()) {
      std::this_thread::sleep_for(kIntakePause);
    } else {
      return;
    }
  }
}

Error ilpWriter::openDB() {
  ASSIGN_OR_RETURN(db_, srv_.DBs->Open(srv_.Name));
  batching_ = mayBatch_;
  return {};
}

Error ilpWriter::beginTable() {
  catalog::Catalog& cat = db_->Cat();
  if (auto t = cat.TableByName(ln_.Measurement); t.has_value()) {
    tbl_ = std::move(*t);
  } else {
    if (ln_.Measurement.size() > kILPMaxName) return errILPNameTooLong("measurement", ln_.Measurement);
    ASSIGN_OR_RETURN(tbl_, cat.EnsureTable(ln_.Measurement));
  }
  if (tbl_.IsRows()) return errILPRowsTable(ln_.Measurement);
  ASSIGN_OR_RETURN(write_, dbm::TsWrite::Begin(*db_, tbl_));
  return {};
}

const catalog::Channel* ilpWriter::column(size_t pos, std::string_view name) {
  std::vector<catalog::Channel>& cols = tbl_.Channels;
  if (pos < hint_.size() && hint_[pos] < cols.size() && cols[hint_[pos]].Name == name) {
    return &cols[hint_[pos]];
  }
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].Name == name) {
      if (hint_.size() <= pos) hint_.resize(pos + 1, SIZE_MAX);
      hint_[pos] = i;
      return &cols[i];
    }
  }
  return nullptr;
}

Error ilpWriter::buildRow(record::RowDelta& d, int64_t ts) {
  d.Table = tbl_.ID;
  d.Entity.assign(ln_.Entity);
  d.TS = ts;
  d.Tombstone = false;
  size_t nc = 0;
  for (size_t j = 0; j < ln_.Fields.size(); j++) {
    RETURN_IF_ERROR(parseILPField(ln_.Fields[j], field_));
    const catalog::Channel* col = column(j, field_.Name);
    if (col == nullptr) {
      if (field_.Name.size() > kILPMaxName) return errILPNameTooLong("field", field_.Name);
      catalog::ChannelSpec spec;
      spec.Name = field_.Name;
      spec.Kind = field_.Value.Val.Kind;
      spec.Bool = field_.Value.IsBool;
      spec.Int = field_.Value.IsInt;
      ASSIGN_OR_RETURN(catalog::Channel made, write_.EnsureChannel(spec, dbm::NewColumn::AsLogged));
      tbl_.Channels.push_back(std::move(made));
      col = &tbl_.Channels.back();
    }
    RETURN_IF_ERROR(coerceILPValue(field_.Name, field_.Value, *col));
    if (d.Channels.size() <= nc) d.Channels.emplace_back();
    record::Channel& out = d.Channels[nc++];
    out.ID = col->ID;
    out.Val = field_.Value.Val;  // a string keeps the capacity it had
  }
  d.Channels.resize(nc);
  return {};
}

Error ilpWriter::add(std::string_view line) {
  if (n_ == 0) RETURN_IF_ERROR(openDB());
  RETURN_IF_ERROR(parseILPLine(line, ln_));
  const int64_t ts = ln_.HasTS ? ln_.TSMs : nowMs();
  if (n_ > 0 && ln_.Measurement != tbl_.Name) {
    // One table per batch: a connection never holds two table locks at once.
    flush();
    RETURN_IF_ERROR(openDB());
  }
  if (n_ == 0) {
    Error err = beginTable();
    if (!err.ok()) {
      write_.Release();
      return err;
    }
  }
  if (tbl_.EntityUUID && !IsUUID(ln_.Entity)) {
    Error err = errILPEntityNotUUID(ln_.Entity, ln_.Measurement);
    if (n_ == 0) write_.Release();
    return err;
  }
  if (tbl_.Mutable) {
    const int64_t horizon = db_->Store().TombstoneHorizon(tbl_.ID, ln_.Entity);
    if (horizon != engine::kMinTS && ts <= horizon) {
      if (n_ == 0) write_.Release();
      return errILPDeletedUpTo(ln_.Entity, horizon);
    }
  }
  if (deltas_.size() <= n_) deltas_.emplace_back();
  if (Error err = buildRow(deltas_[n_], ts); !err.ok()) {
    if (n_ == 0) write_.Release();
    return err;
  }
  n_++;
  bytes_ += line.size();
  if (!batching_) return appendPending();
  if (n_ >= kMaxBatch || bytes_ >= kMaxBatchBytes) flush();
  return {};
}

Error ilpWriter::appendPending() {
  if (n_ == 0) return {};
  std::span<record::RowDelta> batch(deltas_.data(), n_);
  const size_t n = n_;
  n_ = 0;
  bytes_ = 0;
  Error err = write_.Commit(batch);  // releases the lock
  if (err.ok()) {
    srv_.rows_.fetch_add(int64_t(n), std::memory_order_relaxed);
    written_ += n;
  }
  return err;
}

void ilpWriter::flush() {
  const size_t n = n_;
  Error err = appendPending();
  if (err.ok() || !drop_) return;
  for (size_t i = 0; i < n; i++) drop_(err);  // each line of the batch is dropped on its own
}

// ---- The server -----------------------------------------------------------------------------

ILPServer::~ILPServer() { Shutdown(); }

Error ILPServer::IngestLine(std::string_view line) {
  ilpWriter w(*this, false, nullptr);
  return w.add(line);
}

bool ILPServer::trackConn(int fd) {
  {
    MutexLock lk(mu_);
    if (stopping_) return false;
    if (int(connFDs_.size()) < MaxConns) {
      connFDs_.insert(fd);
      live_++;
      return true;
    }
  }
  if (Obs != nullptr && refusedNote_.Ready())
    Obs->Warn("ilp: {} connections are open; refused {}", MaxConns, PeerAddr(fd));
  return false;
}

bool ILPServer::stopping() {
  MutexLock lk(mu_);
  return stopping_;
}

void ILPServer::untrackConn(int fd) {
  MutexLock lk(mu_);
  connFDs_.erase(fd);
}

void ILPServer::connDone() {
  // The last touch of the server by a connection task.
  MutexLock lk(mu_);
  live_--;
  cv_.notify_all();
}

Error ILPServer::Serve(int listenFD) {
  {
    MutexLock lk(mu_);
    if (stopping_) return {};
    serving_ = true;
    listenFD_ = listenFD;
  }
  std::jthread report;
  bus::Bus* const bus = Conns != nullptr ? Conns->Bus() : nullptr;
  if (bus != nullptr) {
    report = std::jthread([this, bus](std::stop_token st) {
      Mutex m;
      std::condition_variable_any cv;
      UniqueLock lk(m);
      while (!cv.wait_for(lk.native(), st, ReportEvery, [] { return false; })) {
        if (st.stop_requested()) break;
        int64_t n = rows_.exchange(0, std::memory_order_relaxed);
        if (n > 0) bus->Publish("v_sessions", ingestReportPayload(n, Name));
      }
    });
  }
  Error result = AcceptLoop(listenFD, "ilp", [this](int fd) {
    if (!trackConn(fd)) {
      ::close(fd);
      return;
    }
    Error started = StartDetached([this, fd] {
      // Ingest is bulk work: a strict commit of a statement waiting for a CPU goes first.
      LowerToBulkWeight();
      handle(fd);
      connDone();
    });
    if (!started.ok()) {
      if (Obs != nullptr) Obs->Warn("ilp: connection not started: {}", started.message());
      untrackConn(fd);
      ::close(fd);
      connDone();
    }
  });
  report = std::jthread();  // stopped and joined
  MutexLock lk(mu_);
  serving_ = false;
  listenFD_ = -1;
  cv_.notify_all();
  return result;
}

void ILPServer::handle(int fd) {
  // The socket is forgotten by Shutdown before it is closed, so its number is never shut
  // down after another file took it.
  struct closer {
    ILPServer* s;
    int fd;
    ~closer() {
      s->untrackConn(fd);
      ::close(fd);
    }
  } end{this, fd};
  std::string addr;
  try {
    addr = PeerAddr(fd);
    SetTCPOptions(fd);
    if (Obs != nullptr) Obs->Info("ilp: client connected from {} (database {})", addr, Name);
    uint64_t id = Conns != nullptr ? Conns->Register("ilp", "", Name, addr) : 0;

    {
      FdStream s(fd);
      ILPLineReader reader(&s);
      ilpWriter w(*this, true, [this, &addr](const Error& err) {
        if (Obs != nullptr) Obs->Warn("ilp: dropped line from {}: {}", addr, err.message());
      });
      const auto idle =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(IdleTimeout);
      while (true) {
        // Never wait for the socket while rows (and their table lock) are held back. Lines
        // that have already arrived join the batch, up to its cap: one append, so one log write
        // (and in strict durability one fsync), for all of them.
        if (!reader.HasBufferedLine() && w.pending() > 0 && !lineWaiting(fd)) w.flush();
        // Between batches, also while lines keep arriving: a flood is held back here.
        if (w.pending() == 0) w.holdWhileFoldsBehind([this] { return stopping(); });
        s.SetReadDeadline(std::chrono::steady_clock::now() + idle);
        std::string_view raw, line;
        Result<bool> more = reader.Next(&raw);
        if (!more.has_value() || !*more) break;
        if (!ilpLineContent(raw, &line)) continue;
        if (Error err = w.add(line); !err.ok()) {
          if (Obs != nullptr) Obs->Warn("ilp: dropped line from {}: {}", addr, err.message());
        }
      }
      w.flush();
      uint64_t lines = w.written();

      if (Conns != nullptr) {
        std::optional<obs::Conn> c = Conns->Deregister(id);
        if (c.has_value() && Obs != nullptr) {
          int64_t secs = std::llround(double(nowMs() - c->Since) / 1000.0);
          Obs->Info("ilp: {} disconnected ({} lines in {})", c->Addr, lines,
                    FormatDurationMs(secs * 1000));
        }
      }
    }
  } catch (const std::exception& e) {
    if (Obs != nullptr) Obs->Warn("ilp: connection from {} panicked: {}", addr, e.what());
  }
}

void ILPServer::Shutdown() {
  UniqueLock lk(mu_);
  stopping_ = true;
  if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
  // A connection that stops reading still writes what it has read, then ends.
  for (int fd : connFDs_) ::shutdown(fd, SHUT_RD);
  cv_.wait(lk.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return live_ == 0 && !serving_; });
}

}  // namespace vorn::server
