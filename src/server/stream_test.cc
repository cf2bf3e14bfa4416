// Tests of the socket stream and the hang-up probe.
#include "server/stream.h"
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::server {
namespace {

TEST(FdStream, ReadWriteAndPeerGone) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream a(sv[0]), b(sv[1]);
  EXPECT_FALSE(PeerGone(sv[0]));
  ASSERT_OK(b.WriteAll("hello"));
  EXPECT_FALSE(PeerGone(sv[0]));  // pending input is not a hang-up
  char buf[16];
  EXPECT_EQ(a.ReadSome(buf, sizeof buf).value(), 5u);
  ::shutdown(sv[1], SHUT_WR);  // the client stops sending
  EXPECT_TRUE(PeerGone(sv[0]));
  EXPECT_EQ(a.ReadSome(buf, sizeof buf).value(), 0u);
  ::close(sv[1]);
  // Writing to a closed peer fails instead of raising SIGPIPE.
  Error err = a.WriteAll(std::string(1 << 20, 'x'));
  EXPECT_FALSE(err.ok());
  ::close(sv[0]);
  EXPECT_FALSE(PeerGone(-1));
}

TEST(FdStream, PipesUseWrite) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FdStream w(p[1]), r(p[0]);
  ASSERT_OK(w.WriteAll("abc"));
  char buf[4];
  EXPECT_EQ(r.ReadSome(buf, sizeof buf).value(), 3u);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(FdStream, ReadDeadline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream a(sv[0]), b(sv[1]);
  char buf[8];
  a.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  Result<size_t> r = a.ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadline));
  // Input that is already there is read whatever the deadline.
  ASSERT_OK(b.WriteAll("x"));
  a.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(a.ReadSome(buf, sizeof buf).value(), 1u);
  a.SetReadDeadline(std::nullopt);
  ASSERT_OK(b.WriteAll("yz"));
  EXPECT_EQ(a.ReadSome(buf, sizeof buf).value(), 2u);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(RandUint32, Varies) {
  uint32_t a = RandUint32().value(), b = RandUint32().value(), c = RandUint32().value();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
}  // namespace vorn::server
