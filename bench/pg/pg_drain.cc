// pg_drain: a client that drops a query's rows as fast as they arrive, to measure what a
// server streams rather than what a client spends keeping rows (psql buffers the whole result).
//
//   pg_drain 'host=127.0.0.1 port=5432 user=bench dbname=tsdb sslmode=disable' 'SELECT * FROM m' [reps]
//
// libpq opens the connection (so every login method libpq knows works); the queries then go
// over its socket (made blocking) as simple-protocol Query messages, and the replies are read in 1 MiB reads
// and only framed: each message is a type byte and a big-endian int32 length that counts
// itself, so a DataRow ('D') is counted and skipped without looking at its cells. A query
// ends at ReadyForQuery ('Z'); an ErrorResponse ('E') is printed and ends the run (exit 1).
// One line per repetition: rows=N bytes=B seconds=S rows_per_s=R.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool sendAll(int fd, const std::string& b) {
  size_t at = 0;
  while (at < b.size()) {
    ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

struct reader {
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 20);
  size_t pos = 0, end = 0;
  int64_t bytes = 0;

  // At least n bytes buffered (n <= the buffer); false at end of stream or on a failed read.
  bool need(size_t n) {
    if (end - pos >= n) return true;
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
    while (end < n) {
      ssize_t got = ::recv(fd, buf.data() + end, buf.size() - end, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end += size_t(got);
      bytes += got;
    }
    return true;
  }
  // Drops n bytes, reading through as many buffers as they span.
  bool skip(size_t n) {
    while (n > 0) {
      if (pos == end && !need(1)) return false;
      const size_t k = std::min(n, end - pos);
      pos += k;
      n -= k;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pg_drain CONNINFO QUERY [REPS]\n");
    return 2;
  }
  const int reps = argc > 3 ? std::atoi(argv[3]) : 1;
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "pg_drain: %s", PQerrorMessage(conn));
    return 1;
  }
  const int fd = PQsocket(conn);
  // libpq keeps its socket non-blocking; these plain reads and writes wait instead.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    std::fprintf(stderr, "pg_drain: fcntl: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string q = argv[2];
  std::string msg = "Q";
  const uint32_t len = uint32_t(4 + q.size() + 1);
  for (int s = 24; s >= 0; s -= 8) msg += char((len >> s) & 0xff);
  msg += q;
  msg += '\0';
  reader r{fd};
  for (int rep = 0; rep < reps; rep++) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t bytes0 = r.bytes;
    if (!sendAll(fd, msg)) {
      std::fprintf(stderr, "pg_drain: send failed\n");
      return 1;
    }
    int64_t rows = 0;
    for (;;) {
      if (!r.need(5)) {
        std::fprintf(stderr, "pg_drain: the server closed the connection\n");
        return 1;
      }
      const char type = r.buf[r.pos];
      const uint32_t n = (uint32_t(uint8_t(r.buf[r.pos + 1])) << 24) | (uint32_t(uint8_t(r.buf[r.pos + 2])) << 16) |
                         (uint32_t(uint8_t(r.buf[r.pos + 3])) << 8) | uint32_t(uint8_t(r.buf[r.pos + 4]));
      if (n < 4) {
        std::fprintf(stderr, "pg_drain: bad message length %u\n", n);
        return 1;
      }
      r.pos += 5;
      if (type == 'E') {
        std::string body;
        for (size_t left = n - 4; left > 0;) {
          if (!r.need(1)) return 1;
          const size_t k = std::min(left, r.end - r.pos);
          body.append(r.buf.data() + r.pos, k);
          r.pos += k;
          left -= k;
        }
        for (char& c : body) c = c == '\0' ? ' ' : c;
        std::fprintf(stderr, "pg_drain: error: %s\n", body.c_str());
        return 1;
      }
      if (!r.skip(n - 4)) return 1;
      if (type == 'D') rows++;
      if (type == 'Z') break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("rows=%lld bytes=%lld seconds=%.3f rows_per_s=%.0f\n", (long long)rows,
                (long long)(r.bytes - bytes0), s, double(rows) / s);
    std::fflush(stdout);
  }
  PQfinish(conn);
  return 0;
}
