// Tests of the PostgreSQL codec: start-up packets, typed messages and the body cap over every
// read split, the frontend decoders, and the bytes of each backend message.
#include "server/pg_wire.h"

#include <gtest/gtest.h>

#include <array>

#include "base/hex.h"
#include "server/stream_testing.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

// Checks the codec against bytes assembled by hand rather than by the encoders under test, so a
// framing mistake cannot cancel itself out. The small builders here make integers, C strings and
// framed messages. Reader tests serve those bytes through a ChunkStream of a given chunk size to a
// MessageReader, which carries its position and cap from call to call. Decoder tests pass bodies
// in directly, and encoder tests compare the produced bytes as hexadecimal. The last test gathers
// encoded rows in a RowBatch and counts the writes that reach the stream.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
// Appending the char '\0' adds a real NUL byte; appending the literal "\0" would add nothing,
// because it reads as an empty C string.
std::string cstr(std::string_view s) { return std::string(s) + '\0'; }
// Start-up packets have no type byte, and the length word counts its own four bytes: a bare
// SSLRequest code is 4 bytes of body under a length of 8.
std::string startup(std::string_view body) { return be32(uint32_t(body.size() + 4)) + std::string(body); }
// The length covers itself and the body but not the type byte, so msg('S', "") is five bytes: 'S'
// and a length of 4.
std::string msg(char type, std::string_view body) {
  return std::string(1, type) + be32(uint32_t(body.size() + 4)) + std::string(body);
}

// One byte at a time puts a split at every position; 3 and 7 drift across the 4-byte and 5-byte
// headers; 4096 equals MessageReader::kBufSize; 1 MiB is more than any input it is used with here.
constexpr size_t kChunks[] = {1, 3, 7, 4096, 1 << 20};

TEST(PGStartup, Packets) {
  struct Case {
    const char* name;
    std::string bytes;
    StartupKind kind;
  };
  // Names and values alternate, and the lone NUL at the end closes the list where the next name
  // would start.
  std::string params = cstr("user") + cstr("alice") + cstr("database") + cstr("sales") +
                       cstr("application_name") + cstr("psql") + std::string(1, '\0');
  Case cases[] = {
      {"ssl", startup(be32(kSSLRequestCode)), StartupKind::SSLRequest},
      {"gssenc", startup(be32(kGSSENCRequestCode)), StartupKind::GSSENCRequest},
      {"cancel", startup(be32(kCancelRequestCode) + be32(77) + be32(0xdeadbeef)),
       StartupKind::CancelRequest},
      {"startup", startup(be32(kProtocol30) + params), StartupKind::Startup},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunks) {
      // Reading consumes the stream, so each chunk size needs a new stream and a new reader.
      ChunkStream s(c.bytes, chunk);
      MessageReader r(&s, kMaxPreAuthMsgBytes);
      Result<StartupPacket> p = r.ReadStartup();
      ASSERT_OK(p) << c.name << " chunk " << chunk;
      EXPECT_EQ(p->Kind, c.kind) << c.name;
      if (c.kind == StartupKind::CancelRequest) {
        EXPECT_EQ(p->PID, 77u);
        EXPECT_EQ(p->Secret, 0xdeadbeefu);
      }
      if (c.kind == StartupKind::Startup) {
        EXPECT_EQ(p->Param("user"), "alice");
        EXPECT_EQ(p->Param("database"), "sales");
        EXPECT_EQ(p->Param("options"), "");
        // Param gives an empty text for an absent name as well as for an empty value, so the count
        // of three is what shows that "options" was not stored.
        EXPECT_EQ(p->Params.size(), 3u);
      }
    }
  }
}

TEST(PGStartup, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // exact text, or nullptr for any error
  };
  // Cases built with startup() have a true length and a bad content; those starting with a bare
  // be32 lie about the length. The errors quote the length word as sent, its own 4 bytes included:
  // 7 means a body of 3, one under kMinStartupBody, and 10005 a body of 10001, one over
  // kMaxStartupBody. The short cancel has a code and a process id but no secret, giving 12 where a
  // whole one has 16.
  Case cases[] = {
      {"protocol 2.0", startup(be32(2 << 16) + cstr("user") + cstr("a") + std::string(1, '\0')),
       "pg-wire: unsupported protocol version 2.0"},
      {"protocol 3.2", startup(be32((3 << 16) | 2) + std::string(1, '\0')),
       "pg-wire: unsupported protocol version 3.2"},
      {"body too short", be32(7) + "abc", "pg-wire: invalid startup packet length 7"},
      {"negative length", be32(0x80000000u) + "abcd", nullptr},
      {"body too long", be32(10005) + be32(kProtocol30) + std::string(10000, 'a'),
       "pg-wire: invalid startup packet length 10005"},
      {"parameters unterminated", startup(be32(kProtocol30) + cstr("user") + "alice"),
       "pg-wire: malformed startup message"},
      {"no final NUL", startup(be32(kProtocol30) + cstr("user") + cstr("alice")),
       "pg-wire: malformed startup message"},
      {"bytes after the final NUL", startup(be32(kProtocol30) + std::string(1, '\0') + "x"),
       "pg-wire: malformed startup message"},
      {"cancel too short", startup(be32(kCancelRequestCode) + be32(1)),
       "pg-wire: invalid cancel request length 12"},
      {"truncated", be32(40) + be32(kProtocol30), "server: connection closed by peer"},
  };
  for (const Case& c : cases) {
    // Five is no multiple of the 4-byte length word, so reads do not line up with the packet's
    // fields.
    ChunkStream s(c.bytes, 5);
    MessageReader r(&s, kMaxPreAuthMsgBytes);
    Result<StartupPacket> p = r.ReadStartup();
    ASSERT_FALSE(p.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(p.error().message(), c.error) << c.name;
    }
  }
}

TEST(PGReader, MessagesAcrossEverySplit) {
  // More than twice the reader's 4096-byte buffer, so this body has to be put together from
  // several reads even when the chunks are large.
  std::string big(10000, 'x');
  std::string in = msg('Q', cstr("SELECT 1")) + msg('S', "") + msg('Q', cstr(big)) +
                   msg('X', "");
  for (size_t chunk : kChunks) {
    ChunkStream s(in, chunk);
    MessageReader r(&s, defaultMaxPGMsgBytes);
    Result<Message> m = r.Next();
    ASSERT_OK(m);
    EXPECT_EQ(m->Type, 'Q');
    EXPECT_EQ(DecodeQuery(m->Body).value(), "SELECT 1");
    // The previous body stops being valid with this call, which is why each message is checked
    // before the next one is asked for.
    m = r.Next();
    ASSERT_OK(m);
    EXPECT_EQ(m->Type, 'S');
    EXPECT_TRUE(m->Body.empty());
    m = r.Next();
    ASSERT_OK(m);
    EXPECT_EQ(DecodeQuery(m->Body).value(), big);
    m = r.Next();
    ASSERT_OK(m);
    EXPECT_EQ(m->Type, 'X');
    m = r.Next();
    ASSERT_FALSE(m.has_value());
    // The input ends exactly between two messages, and that too is reported as the peer having
    // closed, not as an empty message.
    EXPECT_TRUE(m.error().Is(ErrPeerClosed));
  }
}

TEST(PGReader, BodyCap) {
  const size_t cap = 100;
  // A body of exactly the cap is read; one byte more is refused before the body is read.
  std::string exact = msg('d', std::string(cap, 'a'));
  // The cap is compared with the body alone: this message's length word is 105, and the error
  // below reports 105 - 4 = 101. The exact one has a length word of 104 and passes with a cap of
  // 100.
  std::string over = msg('d', std::string(cap + 1, 'a'));
  {
    ChunkStream s(exact + msg('S', ""), 4096);
    MessageReader r(&s, cap);
    ASSERT_OK(r.Next());
    // Finding 'S' here shows that the reader took exactly 100 body bytes; one more or less would
    // have put it out of step with the next header.
    EXPECT_EQ(r.Next()->Type, 'S');
  }
  {
    // The chunk equals the header, one type byte and four length bytes. With larger chunks the
    // reader's buffer could take in body bytes along with the header, and the consumed count would
    // prove nothing.
    ChunkStream s(over, 5);
    MessageReader r(&s, cap);
    Result<Message> m = r.Next();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "pg: message length 101 exceeds the 100-byte limit");
    EXPECT_EQ(s.consumed(), 5u);  // the header only
  }
  {
    // The cap applies to start-up packets too.
    ChunkStream s(startup(be32(kProtocol30) + std::string(200, 'a')), 4096);
    // The body is the 4-byte code and 200 bytes. 204 is well within kMaxStartupBody, so it is the
    // reader's own cap that refuses it.
    MessageReader r(&s, cap);
    EXPECT_EQ(r.ReadStartup().error().message(),
              "pg: message length 204 exceeds the 100-byte limit");
  }
  {
    // Raising the cap after authentication takes effect for the next message.
    ChunkStream s(over, 4096);
    MessageReader r(&s, cap);
    r.SetMaxBody(defaultMaxPGMsgBytes);
    EXPECT_OK(r.Next());
  }
}

// A large body is let go as soon as the next message is asked for, before the reader waits
// for its header: an idle connection does not hold the buffer of its last huge message.
TEST(PGReader, LargeBodyIsLetGoBeforeTheNextWait) {
  const std::string big(4 << 20, 'q');
  ChunkStream s(msg('Q', big) + msg('S', "") + msg('Q', big), 1 << 16);
  MessageReader r(&s, defaultMaxPGMsgBytes);
  Result<Message> m = r.Next();
  ASSERT_OK(m);
  EXPECT_EQ(m->Body, big);
  // Shows that the body really occupied the reader's buffer; without this the upper bounds below
  // could hold trivially.
  EXPECT_GE(r.BodyCapacity(), big.size());
  ASSERT_OK(r.Next());
  // The bound is loose on purpose of the check: a quarter of the 4 MiB body is enough to tell a
  // released buffer from a kept one, without fixing the exact capacity that remains.
  EXPECT_LE(r.BodyCapacity(), size_t(1) << 20);
  // Fills the buffer with 4 MiB again, so that the failing call below has something to release.
  ASSERT_OK(r.Next());
  // The stream ends while the reader waits for the next header: nothing of the body is kept.
  EXPECT_FALSE(r.Next().has_value());
  EXPECT_LE(r.BodyCapacity(), size_t(1) << 20);
}

TEST(PGReader, BadFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // 'Z' is a backend type (ReadyForQuery), so a client may not send it. Lengths are read as
  // signed: 0xffffffff is -1, and 0x7fffffff passes the sign check, then fails the cap as
  // 2147483647 - 4 = 2147483643. In the last case a length of 20 promises 16 body bytes and only 3
  // follow.
  Case cases[] = {
      {"unknown type", msg('Z', ""), "pg-wire: unknown message type 'Z'"},
      {"length below 4", std::string("Q") + be32(3), "pg-wire: invalid message length 3"},
      {"negative length", std::string("Q") + be32(0xffffffffu), "pg-wire: invalid message length -1"},
      {"huge length", std::string("Q") + be32(0x7fffffffu),
       "pg: message length 2147483643 exceeds the 67108864-byte limit"},
      {"truncated body", std::string("Q") + be32(20) + "abc", "server: connection closed by peer"},
  };
  for (const Case& c : cases) {
    ChunkStream s(c.bytes, 4096);
    MessageReader r(&s, defaultMaxPGMsgBytes);
    Result<Message> m = r.Next();
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
}

TEST(PGDecode, ExtendedMessages) {
  // Decoded messages are views into their bodies, so the bodies live through each check.
  std::string body = cstr("s1") + cstr("SELECT 1") + be16(2) + be32(23) + be32(25);
  // The two type OIDs after the query have no place in ParseMsg, but they must be there in full: a
  // count of 2 with one OID is refused in MalformedBodies.
  ParseMsg p = DecodeParse(body).value();
  EXPECT_EQ(p.Name, "s1");
  EXPECT_EQ(p.Query, "SELECT 1");

  // The order is portal, statement, parameter format codes, parameter values, result format codes,
  // each of the three lists led by a 16-bit count. Empty names stand for the unnamed portal and
  // statement.
  body = cstr("") + cstr("s1") + be16(0) + be16(0) + be16(0);
  BindMsg plain = DecodeBind(body).value();
  EXPECT_EQ(plain.Statement, "s1");
  EXPECT_EQ(plain.ParamCount, 0);
  EXPECT_FALSE(plain.AnyBinaryResult);
  // One format code, then two values: "abc" under a length of 3, and a NULL, which is a length of
  // -1 with no bytes after it. The NULL counts as a value, hence a ParamCount of 2.
  body = cstr("p") + cstr("s") + be16(1) + be16(0) + be16(2) + be32(3) + "abc" +
         be32(0xffffffffu) + be16(1) + be16(0);
  BindMsg withParams = DecodeBind(body).value();
  EXPECT_EQ(withParams.Portal, "p");
  EXPECT_EQ(withParams.ParamCount, 2);
  EXPECT_FALSE(withParams.AnyBinaryResult);
  // Formats 0 and 1: a single binary column among text ones is enough to set the flag.
  body = cstr("") + cstr("") + be16(0) + be16(0) + be16(2) + be16(0) + be16(1);
  EXPECT_TRUE(DecodeBind(body).value().AnyBinaryResult);

  body = "P" + cstr("portal");
  DescribeMsg d = DecodeDescribe(body).value();
  EXPECT_EQ(d.Target, 'P');
  EXPECT_EQ(d.Name, "portal");
  body = cstr("") + be32(10);
  EXPECT_EQ(DecodeExecute(body).value().MaxRows, 10);
  body = "S" + cstr("s1");
  CloseMsg c = DecodeClose(body).value();
  EXPECT_EQ(c.Target, 'S');
  EXPECT_EQ(c.Name, "s1");

  // The mechanism ends at its NUL, while the data is bounded by its length word and has no
  // terminator.
  body = cstr("SCRAM-SHA-256") + be32(5) + "n,,ab";
  SASLInitialMsg sasl = DecodeSASLInitialResponse(body).value();
  EXPECT_EQ(sasl.Mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(sasl.Data, "n,,ab");
  body = cstr("X") + be32(0xffffffffu);
  EXPECT_TRUE(DecodeSASLInitialResponse(body).value().Data.empty());
}

TEST(PGDecode, MalformedBodies) {
  struct Case {
    const char* name;
    Error err;
  };
  // Generic because each decoder returns a different Result type. A decoder that wrongly accepts
  // its body yields an ok Error, which the loop reports under the case's name. Only the error is
  // kept, so no decoded view outlives its temporary body.
  auto errOf = [](auto r) { return r.has_value() ? Error() : r.error(); };
  // Counts and lengths are signed: 0xffff is a count of -1, and 0xfffffffe a length of -2, refused
  // because -1 is the one negative length with a meaning (NULL).
  Case cases[] = {
      {"query without NUL", errOf(DecodeQuery("SELECT 1"))},
      {"query with bytes after NUL", errOf(DecodeQuery(cstr("SELECT 1") + "x"))},
      {"parse missing OIDs", errOf(DecodeParse(cstr("") + cstr("q") + be16(2) + be32(1)))},
      {"parse negative count", errOf(DecodeParse(cstr("") + cstr("q") + be16(0xffff)))},
      {"bind value longer than body",
       errOf(DecodeBind(cstr("") + cstr("") + be16(0) + be16(1) + be32(100) + "ab"))},
      {"bind length below -1",
       errOf(DecodeBind(cstr("") + cstr("") + be16(0) + be16(1) + be32(0xfffffffeu) + be16(0)))},
      {"bind missing result formats", errOf(DecodeBind(cstr("") + cstr("") + be16(0) + be16(0)))},
      {"describe empty", errOf(DecodeDescribe(""))},
      {"execute short", errOf(DecodeExecute(cstr("") + be16(0)))},
      {"close no name", errOf(DecodeClose("S"))},
      {"sasl data short", errOf(DecodeSASLInitialResponse(cstr("M") + be32(10) + "abc"))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.err.ok()) << c.name;
    EXPECT_TRUE(c.err.message().starts_with("pg-wire: malformed ")) << c.err.message();
  }
}

TEST(PGEncode, BackendMessages) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Starting from a buffer that is not empty catches an encoder that computes its length from the
  // start of out instead of the start of its message. The 6 is the size of "prefix".
  auto enc = [](auto fn) {
    std::string out = "prefix";  // encoders append
    fn(out);
    return out.substr(6);
  };
  std::array<std::string_view, 1> mechs = {"SCRAM-SHA-256"};
  std::array<FieldDesc, 2> fields = {FieldDesc{"a", kOIDInt8}, FieldDesc{"bb", kOIDText}};
  // Table OID 0 and attribute 0, for a column tied to no table. After it come the type OID, size
  // -1 (0xffff), modifier -1 and format 0.
  std::string fieldTail = be32(0) + be16(0);
  Case cases[] = {
      {"AuthenticationSASL", enc([&](std::string& o) { AppendAuthenticationSASL(o, mechs); }),
       msg('R', be32(10) + cstr("SCRAM-SHA-256") + std::string(1, '\0'))},
      {"SASLContinue", enc([](std::string& o) { AppendAuthenticationSASLContinue(o, "r=abc"); }),
       msg('R', be32(11) + "r=abc")},
      {"SASLFinal", enc([](std::string& o) { AppendAuthenticationSASLFinal(o, "v=xyz"); }),
       msg('R', be32(12) + "v=xyz")},
      {"AuthenticationOk", enc([](std::string& o) { AppendAuthenticationOk(o); }),
       msg('R', be32(0))},
      {"ParameterStatus", enc([](std::string& o) { AppendParameterStatus(o, "DateStyle", "ISO"); }),
       msg('S', cstr("DateStyle") + cstr("ISO"))},
      {"BackendKeyData", enc([](std::string& o) { AppendBackendKeyData(o, 7, 0x01020304); }),
       msg('K', be32(7) + be32(0x01020304))},
      {"ReadyForQuery", enc([](std::string& o) { AppendReadyForQuery(o, 'T'); }), msg('Z', "T")},
      {"RowDescription", enc([&](std::string& o) { AppendRowDescription(o, fields); }),
       msg('T', be16(2) + cstr("a") + fieldTail + be32(20) + be16(0xffff) + be32(0xffffffff) +
                    be16(0) + cstr("bb") + fieldTail + be32(25) + be16(0xffff) +
                    be32(0xffffffff) + be16(0))},
      {"CommandComplete", enc([](std::string& o) { AppendCommandComplete(o, "SELECT 3"); }),
       msg('C', cstr("SELECT 3"))},
      {"EmptyQueryResponse", enc([](std::string& o) { AppendEmptyQueryResponse(o); }), msg('I', "")},
      {"ParseComplete", enc([](std::string& o) { AppendParseComplete(o); }), msg('1', "")},
      {"BindComplete", enc([](std::string& o) { AppendBindComplete(o); }), msg('2', "")},
      {"CloseComplete", enc([](std::string& o) { AppendCloseComplete(o); }), msg('3', "")},
      {"NoData", enc([](std::string& o) { AppendNoData(o); }), msg('n', "")},
      {"PortalSuspended", enc([](std::string& o) { AppendPortalSuspended(o); }), msg('s', "")},
      {"ParameterDescription", enc([](std::string& o) { AppendParameterDescription(o, {}); }),
       msg('t', be16(0))},
      {"NotificationResponse",
       enc([](std::string& o) { AppendNotificationResponse(o, 9, "v_data", "{\"t\":1}"); }),
       msg('A', be32(9) + cstr("v_data") + cstr("{\"t\":1}"))},
      {"ErrorResponse",
       enc([](std::string& o) { AppendErrorResponse(o, "FATAL", "28000", "TLS is required"); }),
       msg('E', "S" + cstr("FATAL") + "C" + cstr("28000") + "M" + cstr("TLS is required") +
                    std::string(1, '\0'))},
      {"ErrorResponse naming a table and constraint",
       enc([](std::string& o) { AppendErrorResponse(o, "ERROR", "23505", "dup", "users", "users_email"); }),
       msg('E', "S" + cstr("ERROR") + "C" + cstr("23505") + "M" + cstr("dup") + "t" + cstr("users") + "n" +
                    cstr("users_email") + std::string(1, '\0'))},
      {"ErrorResponse with an empty table and constraint",
       enc([](std::string& o) { AppendErrorResponse(o, "ERROR", "XX000", "bad", "", ""); }),
       msg('E', "S" + cstr("ERROR") + "C" + cstr("XX000") + "M" + cstr("bad") + std::string(1, '\0'))},
      {"NoticeResponse",
       enc([](std::string& o) { AppendNoticeResponse(o, "NOTICE", "00000", "hi"); }),
       msg('N', "S" + cstr("NOTICE") + "C" + cstr("00000") + "M" + cstr("hi") +
                    std::string(1, '\0'))},
      {"NUL bytes dropped from texts",
       enc([](std::string& o) {
         // The explicit length of 3 keeps the inner NUL in the view; built from the bare literal
         // it would end after "a".
         AppendErrorResponse(o, "ERROR", "XX000", std::string_view("a\0b", 3));
       }),
       msg('E', "S" + cstr("ERROR") + "C" + cstr("XX000") + "M" + cstr("ab") +
                    std::string(1, '\0'))},
  };
  // Hexadecimal keeps NULs and other unprintable bytes readable when a case fails.
  for (const Case& c : cases) EXPECT_EQ(HexBytes(c.got), HexBytes(c.want)) << c.name;
}

TEST(PGEncode, DataRowCells) {
  std::string buf = "keep";
  DataRowEncoder row(buf);
  row.Null();
  row.Text("héllo");
  row.Bool(true);
  row.Bool(false);
  // The smallest int64 has to be written as a subtraction, since its magnitude does not fit the
  // type. It is the value a formatter that simply negates would overflow on.
  row.Int(-9223372036854775807 - 1);
  row.Float(1000000.0);
  row.Float(-std::numeric_limits<double>::infinity());
  row.Bytes(std::string_view("\x01\xab", 2));
  row.Bytes("");
  row.Text("");
  ASSERT_OK(row.Finish());
  // The length counts bytes, not characters: "héllo" is 6 in UTF-8. A NULL has length -1 and no
  // bytes, which sets it apart from the empty text's length of 0.
  auto cell = [](std::string_view s) { return be32(uint32_t(s.size())) + std::string(s); };
  std::string want = "keep" + msg('D', be16(10) + be32(0xffffffffu) + cell("héllo") + cell("t") +
                                           cell("f") + cell("-9223372036854775808") +
                                           cell("1e+06") + cell("-Infinity") + cell("\\x01ab") +
                                           cell("\\x") + cell(""));
  EXPECT_EQ(HexBytes(buf), HexBytes(want));

  // Rows follow each other in one buffer; a failed row leaves what was there before.
  size_t before = buf.size();
  DataRowEncoder wide(buf);
  // One cell more than the 16-bit count can hold. The cell calls return nothing, so the overflow
  // shows up in Finish.
  for (int i = 0; i < 65536; i++) wide.Null();
  EXPECT_FALSE(wide.Finish().ok());
  EXPECT_EQ(buf.size(), before);
}

TEST(PGEncode, RowBatchFlushesByRowsAndBytes) {
  ChunkStream w("", 1);
  RowBatch b;
  EXPECT_OK(b.Flush(w));  // nothing to write
  EXPECT_TRUE(w.writes.empty());
  int flushes = 0;
  // A row here takes at most 14 bytes (5 header, 2 count, 4 length, up to 3 digits), so the row
  // limit acts long before the byte limit: one flush at 256 rows, leaving 300 - 256 = 44.
  for (int i = 0; i < 300; i++) {
    DataRowEncoder row(b.Buf);
    row.Int(i);
    ASSERT_OK(row.Finish());
    b.Rows++;
    if (b.Due()) {
      ASSERT_OK(b.Flush(w));
      flushes++;
    }
  }
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(b.Rows, 44);
  ASSERT_OK(b.Flush(w));
  // One write for each flush that had rows; the flush of the empty batch at the start added none.
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(b.Rows, 0);
  EXPECT_TRUE(b.Buf.empty());

  // Large rows: due once 262144 bytes have gathered, long before 256 rows.
  std::string big(100000, 'x');
  int rows = 0;
  while (!b.Due()) {
    DataRowEncoder row(b.Buf);
    row.Text(big);
    ASSERT_OK(row.Finish());
    b.Rows++;
    rows++;
  }
  // Each row is 100000 + 11 = 100011 bytes: two make 200022, still under 262144, and the third
  // brings 300033.
  EXPECT_EQ(rows, 3);

  // A failed write still empties the batch.
  w.failWrites = true;
  // The rows are dropped although the write failed, so a later flush cannot send them a second
  // time.
  EXPECT_FALSE(b.Flush(w).ok());
  EXPECT_TRUE(b.Buf.empty());
  EXPECT_EQ(b.Rows, 0);
}

}  // namespace
}  // namespace vorn::server
