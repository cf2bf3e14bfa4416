// Connections of the console's HTTP server: the TLS handshake, the request loop with
// keep-alive, the answer on the wire (whole with a Content-Length, or in chunks), gzip of
// whole answers through a pool of compressors, and the graceful shut-down.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "server/accept_loop.h"

namespace vorn::server {

namespace {

// Takes accepted sockets through handshake, requests and answers on detached threads. Serve passes
// each socket to handle, which registers it in conns_ and then loops: read a request, mark the
// connection busy, run the handler, finish the answer. httpResponse gathers headers and body in
// memory until Flush or Finish writes them. Shutdown works on the same connection set from another
// thread: mu_ guards conns_ and the busy flags, while stopping_ and cancelling_ are atomics that
// responses read without the lock.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Process-wide gzip compressors at level 1, each serving one answer at a time.
class gzipPool {
 public:
  ~gzipPool() {
    for (z_stream* z : free_) {
      deflateEnd(z);
      delete z;
    }
  }
  // Compresses in as one gzip member (RFC 1952) into out.
  Error Compress(std::string_view in, std::string& out) {
    z_stream* z = take();
    if (z == nullptr) return Error::New("gzip: no compressor");
    // deflateBound gives the worst-case size for this input, so a single deflate call with
    // Z_FINISH can complete without growing the buffer. The surplus is cut off after the call.
    out.resize(deflateBound(z, uLong(in.size())) + 32);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = uInt(in.size());
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = uInt(out.size());
    int rc = deflate(z, Z_FINISH);
    out.resize(out.size() - z->avail_out);
    // The reset keeps the level and the gzip wrapper but drops the stream's state, so the next
    // taker starts a new member. It also runs after a failed compression, which is why rc is
    // checked only once the compressor is back in the pool.
    deflateReset(z);
    give(z);
    if (rc != Z_STREAM_END) return Error::New("gzip: compression failed");
    return {};
  }

 private:
  z_stream* take() {
    {
      // The lock covers just the list. Setting up a new compressor and the compression itself run
      // outside it, so answers can be compressed in parallel.
      MutexLock lk(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    // windowBits 15 + 16 asks zlib for the gzip wrapper.
    if (deflateInit2(z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void give(z_stream* z) {
    MutexLock lk(mu_);
    // The pool does not shrink: it grows to the highest number of answers that were compressed at
    // the same moment.
    free_.push_back(z);
  }
  Mutex mu_;
  std::vector<z_stream*> free_ ABSL_GUARDED_BY(mu_);
};

gzipPool& gzPool() {
  // Allocated once and not deleted, so detached connection threads can still use it while the
  // process exits.
  static gzipPool* p = new gzipPool();
  return *p;
}

void appendChunk(std::string& out, std::string_view data) {
  // A chunk of size zero marks the end of a chunked body, so empty data must write nothing. Sizes
  // are in hex: 26 bytes go out as "1a", CRLF, the data, CRLF.
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

// The read deadline of either kind of stream.
struct connStream {
  FdStream plain;
  // Null on a plain connection. Once set, reads, writes and deadlines go through it instead of
  // plain.
  std::unique_ptr<TLSStream> tls;
  explicit connStream(int fd) : plain(fd) {}
  Stream& get() { return tls ? static_cast<Stream&>(*tls) : static_cast<Stream&>(plain); }
  void setDeadline(Deadline d) {
    if (tls) {
      tls->SetReadDeadline(d);
    } else {
      plain.SetReadDeadline(d);
    }
  }
};

std::string remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  // An empty address is the answer for a failed lookup or another address family; the request is
  // still served.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  char host[64] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets keep the port apart from the colons of the IPv6 address, as in "[::1]:8080".
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

void httpResponse::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void httpResponse::Add(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}

void httpResponse::Del(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return iequals(h.first, name); });
}

std::string_view httpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

void httpResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void httpResponse::Write(std::string_view b) {
  WriteHeader(200);
  body_ += b;
}

bool httpResponse::ClientGone() const { return PeerGone(fd_); }

std::string httpResponse::headLines(bool chunked, bool keepAlive, size_t contentLength) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, ReasonPhrase(status_));
  for (const auto& [k, v] : headers_) {
    // Framing is decided here and not by the handler: a length or encoding it set could contradict
    // the body really sent. Connection is skipped too because it is written once further down.
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // 204 and 304 carry no body, so they get neither a default type nor a length.
  if (Get("Content-Type").empty() && status_ != 204 && status_ != 304) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (status_ != 204 && status_ != 304) {
    out += fmt::format("Content-Length: {}\r\n", contentLength);
  }
  std::string_view conn = Get("Connection");
  if (!conn.empty()) {
    out += fmt::format("Connection: {}\r\n", conn);
  } else if (!keepAlive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

Error httpResponse::Flush() {
  // After a failed write part of a frame may already be on the wire, so nothing more may follow
  // it.
  if (broken_) return Error::New("http: connection lost");
  WriteHeader(200);
  std::string out;
  if (!streaming_) {
    // From here on the status and headers are sent; later changes to them no longer reach the
    // client.
    streaming_ = true;
    out = headLines(true, true, 0);
  }
  appendChunk(out, body_);
  body_.clear();
  // A repeated Flush with nothing new to send ends here without a write.
  if (out.empty()) return {};
  if (Error err = s_.WriteAll(out); !err.ok()) {
    broken_ = true;
    return err;
  }
  return {};
}

Error httpResponse::Finish(bool keepAlive, bool headRequest) {
  if (broken_) return Error::New("http: connection lost");
  WriteHeader(200);
  if (streaming_) {
    std::string out;
    appendChunk(out, body_);
    // The zero-size chunk tells the client that the stream ended normally and was not cut off.
    out += "0\r\n\r\n";
    return s_.WriteAll(out);
  }
  const bool noBody = status_ == 204 || status_ == 304;
  if (gzip_ && !noBody) {
    // A compressed answer carries no length of its own: it goes as one chunk.
    std::string packed;
    RETURN_IF_ERROR(gzPool().Compress(body_, packed));
    Set("Content-Encoding", "gzip");
    std::string out = headLines(true, keepAlive, 0);
    // A HEAD answer goes through the same compression and shows the same headers, but its body
    // stays unsent.
    if (!headRequest) {
      appendChunk(out, packed);
      out += "0\r\n\r\n";
    }
    return s_.WriteAll(out);
  }
  std::string out = headLines(false, keepAlive, noBody ? 0 : body_.size());
  if (!headRequest && !noBody) out += body_;
  return s_.WriteAll(out);
}

httpServer::~httpServer() {
  // With one second, handlers get 500 ms to end by themselves and are asked to cancel for the
  // remaining 500 ms.
  if (!stopping_.load()) (void)Shutdown(std::chrono::seconds(1));
  UniqueLock lk(mu_);
  // This wait has no limit: a handler that does not return holds the destructor.
  cv_.wait(lk.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return conns_.empty(); });
}

Error httpServer::Serve(int listenFD) {
  // Stored before accepting so that Shutdown, called from another thread, can reach the listener;
  // -1 means there is none.
  listenFD_.store(listenFD);
  return AcceptLoop(listenFD, "http", [this](int fd) {
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    Error err = StartDetached([this, fd] { handle(fd); });
    // Without a thread handle does not run, so the socket has to be closed here.
    if (!err.ok()) ::close(fd);
  });
}

bool httpServer::beginRequest(liveConn* c) {
  MutexLock lk(mu_);
  // The flag is tested under the lock Shutdown holds when it sets it. Either the request is marked
  // busy first and Shutdown leaves its socket open, or it is turned away here.
  if (stopping_.load()) return false;
  c->busy = true;
  return true;
}

void httpServer::endRequest(liveConn* c) {
  MutexLock lk(mu_);
  c->busy = false;
}

void httpServer::handle(int fd) {
  liveConn live;
  live.fd = fd;
  {
    MutexLock lk(mu_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    conns_.insert(&live);
  }
  SetTCPOptions(fd);
  timeval tv{};
  tv.tv_sec = opts_.WriteTimeout.count() / 1000;
  // The milliseconds left after whole seconds, in microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = (opts_.WriteTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string addr = remoteAddr(fd);
  connStream cs(fd);
  bool ok = true;
  if (opts_.TLS) {
    // A client that stalls in the handshake would otherwise hold this thread, so the handshake
    // gets the same limit as a request's header.
    auto t = opts_.TLS->Handshake(fd, std::chrono::steady_clock::now() + opts_.Limits.HeaderTimeout);
    if (t.has_value()) {
      cs.tls = std::move(*t);
    } else {
      ok = false;
    }
  }
  if (ok) {
    httpReader reader(cs.get(), [&cs](Deadline d) { cs.setDeadline(d); }, opts_.Limits);
    while (true) {
      auto req = reader.Next();
      if (!req.has_value()) {
        // Just these two errors get an answer. A closed, silent or failed connection ends without
        // one.
        if (req.error().Is(ErrRequestTooLarge) || req.error().Is(ErrBadRequest)) {
          httpResponse resp(cs.get(), fd, &stopping_, &cancelling_);
          const bool large = req.error().Is(ErrRequestTooLarge);
          resp.WriteHeader(large ? 413 : 400);
          resp.Write(large ? "request too large\n" : "bad request\n");
          (void)resp.Finish(false, false);
        }
        break;
      }
      if (!beginRequest(&live)) break;
      req->RemoteAddr = addr;
      httpResponse resp(cs.get(), fd, &stopping_, &cancelling_);
      handler_(*req, resp);
      // Read after the handler returned, so a shut-down that began meanwhile makes this answer say
      // "Connection: close".
      const bool keep = req->KeepAlive && !stopping_.load();
      Error err = resp.Finish(keep, req->Method == "HEAD");
      endRequest(&live);
      // A streamed answer also ends the connection, even when the client asked to keep it.
      if (!err.ok() || !keep || resp.Streaming()) break;
    }
  }
  // The TLS session goes while its socket is still open; closing first would leave it on a
  // descriptor number that may already belong to another connection.
  cs.tls.reset();
  {
    MutexLock lk(mu_);
    // Removal and close happen under one lock, so Shutdown cannot call shutdown on a number the
    // system has reused.
    conns_.erase(&live);
    ::close(fd);
  }
  cv_.notify_all();
}

bool httpServer::waitIdle(std::chrono::steady_clock::time_point until) {
  UniqueLock lk(mu_);
  return cv_.wait_until(lk.native(), until, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return conns_.empty(); });
}

int httpServer::Shutdown(std::chrono::nanoseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  {
    MutexLock lk(mu_);
    stopping_.store(true);
    // Shutting the listener down is what ends the accept loop in Serve.
    if (int lfd = listenFD_.load(); lfd >= 0) ::shutdown(lfd, SHUT_RDWR);
    for (liveConn* c : conns_) {
      // Wakes threads that wait for a next request; busy ones may finish their answer.
      if (!c->busy) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // With a deadline of 10 s: wait until 5 s, set cancelling_, wait until 10 s, shut the remaining
  // sockets, then allow 200 ms more. The call can therefore outlast its deadline slightly.
  if (waitIdle(start + deadline / 2)) return 0;
  cancelling_.store(true);
  if (waitIdle(start + deadline)) return 0;
  {
    MutexLock lk(mu_);
    for (liveConn* c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  if (waitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) return 0;
  MutexLock lk(mu_);
  return int(conns_.size());
}

}  // namespace vorn::server
