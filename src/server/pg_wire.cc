// PostgreSQL protocol 3.0 framing. Every integer is big-endian (network order); a "string" is
// its bytes followed by one NUL byte.
//
// Start-up packets (frontend, before any typed message):
//   int32 length      whole packet, this word included (body = length - 4: 4 to 10000 bytes)
//   int32 code        196608 (3.0) StartupMessage, 80877103 SSLRequest,
//                     80877104 GSSENCRequest, 80877102 CancelRequest
//   StartupMessage:   { string name, string value }*, then one NUL byte
//   CancelRequest:    int32 process id, int32 secret key (body exactly 12 bytes)
//
// Typed messages (both directions):
//   byte   type
//   int32  length      body plus this word (so at least 4)
//   body
//
// Frontend bodies the server decodes:
//   'Q' Query          string query
//   'P' Parse          string statement, string query, int16 n, int32 type OID * n
//   'B' Bind           string portal, string statement, int16 nf, int16 format * nf,
//                      int16 np, { int32 len (-1 NULL), byte * len } * np, int16 nr,
//                      int16 result format * nr
//   'D' Describe       byte 'S' or 'P', string name
//   'E' Execute        string portal, int32 row limit (0 = all)
//   'C' Close          byte 'S' or 'P', string name
//   'S' Sync, 'X' Terminate, 'H' Flush: empty
//   'p' SASLInitialResponse: string mechanism, int32 len (-1 none), byte * len
//   'p' SASLResponse:  the whole body is the SASL data
//   'F' FunctionCall, 'd' CopyData, 'c' CopyDone, 'f' CopyFail: read and ignored
//
// Backend bodies:
//   'R' Authentication int32 code: 0 Ok; 10 SASL + { string mechanism }* + NUL;
//                      11 SASLContinue + data; 12 SASLFinal + data
//   'S' ParameterStatus string name, string value
//   'K' BackendKeyData int32 process id, int32 secret key
//   'Z' ReadyForQuery  byte 'I' idle, 'T' in transaction, 'E' failed transaction
//   'T' RowDescription int16 n, { string name, int32 table OID, int16 attribute,
//                      int32 type OID, int16 type size, int32 type modifier, int16 format } * n
//   'D' DataRow        int16 n, { int32 len (-1 NULL), byte * len } * n
//   'C' CommandComplete string tag
//   'I' EmptyQueryResponse, '1' ParseComplete, '2' BindComplete, '3' CloseComplete,
//   'n' NoData, 's' PortalSuspended: empty
//   't' ParameterDescription int16 n, int32 type OID * n
//   'A' NotificationResponse int32 process id, string channel, string payload
//   'E' ErrorResponse, 'N' NoticeResponse: { byte field code, string value }*, then NUL;
//                      the server sends 'S' severity, 'C' SQLSTATE, 'M' message, and
//                      for an integrity error 't' table name and 'n' constraint name
#include "server/pg_wire.h"

#include <algorithm>

#include <charconv>
#include <cstring>
#include <limits>

#include "server/text.h"

namespace vorn::server {

namespace {

inline void putBE16(std::string& out, uint16_t v) {
  char b[2] = {char(v >> 8), char(v)};
  out.append(b, 2);
}
inline void putBE32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline void storeBE32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
inline void storeBE16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
inline uint32_t loadBE32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) |
         (uint32_t(uint8_t(p[2])) << 8) | uint32_t(uint8_t(p[3]));
}
inline uint16_t loadBE16(const char* p) {
  return uint16_t((uint16_t(uint8_t(p[0])) << 8) | uint8_t(p[1]));
}

// A string field: the text without NUL bytes, then the terminating NUL.
void putCString(std::string& out, std::string_view s) {
  if (std::memchr(s.data(), 0, s.size()) == nullptr) {
    out.append(s);
  } else {
    for (char c : s)
      if (c != 0) out += c;
  }
  out += '\0';
}

// Opens a message: the type and a length word patched by endMsg.
size_t beginMsg(std::string& out, char type) {
  size_t at = out.size();
  out += type;
  out.append(4, '\0');
  return at;
}
void endMsg(std::string& out, size_t at) {
  storeBE32(out.data() + at + 1, uint32_t(out.size() - at - 1));
}

void emptyMsg(std::string& out, char type) {
  char b[5] = {type, 0, 0, 0, 4};
  out.append(b, 5);
}

bool knownFrontendType(char t) {
  switch (t) {
    case kMsgQuery: case kMsgParse: case kMsgBind: case kMsgDescribe: case kMsgExecute:
    case kMsgClose: case kMsgSync: case kMsgTerminate: case kMsgFlush: case kMsgFunctionCall:
    case kMsgCopyData: case kMsgCopyDone: case kMsgCopyFail: case kMsgPassword:
      return true;
    default:
      return false;
  }
}

// Reads the fields of one message body, every length checked against what is left.
class Cursor {
 public:
  Cursor(std::string_view b, const char* what) : b_(b), what_(what) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && b_.empty(); }
  Error err() const { return Errorf("pg-wire: malformed {} message", what_); }

  std::string_view cstring() {
    if (!ok_) return {};
    const void* nul = std::memchr(b_.data(), 0, b_.size());
    if (nul == nullptr) return fail();
    size_t n = size_t(static_cast<const char*>(nul) - b_.data());
    std::string_view s = b_.substr(0, n);
    b_.remove_prefix(n + 1);
    return s;
  }
  int16_t i16() {
    if (!ok_ || b_.size() < 2) return fail(), 0;
    int16_t v = int16_t(loadBE16(b_.data()));
    b_.remove_prefix(2);
    return v;
  }
  int32_t i32() {
    if (!ok_ || b_.size() < 4) return fail(), 0;
    int32_t v = int32_t(loadBE32(b_.data()));
    b_.remove_prefix(4);
    return v;
  }
  char byte() {
    if (!ok_ || b_.empty()) return fail(), 0;
    char c = b_[0];
    b_.remove_prefix(1);
    return c;
  }
  std::string_view bytes(size_t n) {
    if (!ok_ || b_.size() < n) return fail();
    std::string_view s = b_.substr(0, n);
    b_.remove_prefix(n);
    return s;
  }
  // A count that must not be negative.
  int count16() {
    int16_t n = i16();
    if (n < 0) fail();
    return ok_ ? n : 0;
  }

 private:
  std::string_view fail() {
    ok_ = false;
    return {};
  }
  std::string_view b_;
  const char* what_;
  bool ok_ = true;
};

}  // namespace

std::string_view StartupPacket::Param(std::string_view name) const {
  for (const auto& [k, v] : Params)
    if (k == name) return v;
  return {};
}

Error MessageReader::readFull(char* dst, size_t n) {
  size_t have = end_ - pos_;
  size_t take = have < n ? have : n;
  std::memcpy(dst, buf_ + pos_, take);
  pos_ += take;
  dst += take;
  n -= take;
  while (n > 0) {
    if (n >= kBufSize) {  // large remainders go straight to their destination
      ASSIGN_OR_RETURN(size_t got, s_->ReadSome(dst, n));
      if (got == 0) return ErrPeerClosed;
      dst += got;
      n -= got;
      continue;
    }
    ASSIGN_OR_RETURN(size_t got, s_->ReadSome(buf_, kBufSize));
    if (got == 0) return ErrPeerClosed;
    pos_ = 0;
    end_ = got;
    take = got < n ? got : n;
    std::memcpy(dst, buf_, take);
    pos_ = take;
    dst += take;
    n -= take;
  }
  return Error();
}

Error MessageReader::checkCap(int64_t n) const {
  if (n > int64_t(max_))
    return Errorf("pg: message length {} exceeds the {}-byte limit", n, max_);
  return Error();
}

namespace {
// A body buffer above this is let go once its message has been handled; and above the
// second when no next message is in yet, so that the read may wait: an idle session would
// hold it for hours, and thousands of them the node's memory.
constexpr size_t kKeepCapacity = 1 << 20;
constexpr size_t kIdleCapacity = kIdleBufferBytes;
}  // namespace

void MessageReader::releaseLargeBody() {
  const size_t keep = MessageReady() ? kKeepCapacity : kIdleCapacity;
  if (body_.capacity() > keep) std::string().swap(body_);
}

Error MessageReader::readBody(size_t n) {
  if (n <= kKeepCapacity) {
    body_.resize(n);
    return readFull(body_.data(), n);
  }
  // A large body is taken in steps that at most double what has arrived, so a header that
  // announces a large message reserves memory only as its bytes come in.
  constexpr size_t kFirstStep = 64 << 10;
  body_.clear();
  size_t have = 0;
  while (have < n) {
    size_t step = std::min(n - have, std::max(have, kFirstStep));
    body_.resize(have + step);
    if (Error err = readFull(body_.data() + have, step); !err.ok()) {
      std::string().swap(body_);
      return err;
    }
    have += step;
  }
  return Error();
}

Result<StartupPacket> MessageReader::ReadStartup() {
  char lenWord[4];
  RETURN_IF_ERROR(readFull(lenWord, 4));
  int64_t n = int64_t(int32_t(loadBE32(lenWord))) - 4;
  RETURN_IF_ERROR(checkCap(n));
  if (n < int64_t(kMinStartupBody) || n > int64_t(kMaxStartupBody))
    return Errorf("pg-wire: invalid startup packet length {}", n + 4);
  RETURN_IF_ERROR(readBody(size_t(n)));
  std::string_view b = body_;
  uint32_t code = loadBE32(b.data());
  b.remove_prefix(4);
  StartupPacket p;
  switch (code) {
    case kSSLRequestCode:
      p.Kind = StartupKind::SSLRequest;
      return p;
    case kGSSENCRequestCode:
      p.Kind = StartupKind::GSSENCRequest;
      return p;
    case kCancelRequestCode:
      if (b.size() != 8) return Errorf("pg-wire: invalid cancel request length {}", n + 4);
      p.Kind = StartupKind::CancelRequest;
      p.PID = loadBE32(b.data());
      p.Secret = loadBE32(b.data() + 4);
      return p;
    case kProtocol30: {
      Cursor c(b, "startup");
      for (;;) {
        std::string_view name = c.cstring();
        if (!c.ok()) return c.err();
        if (name.empty()) break;
        std::string_view value = c.cstring();
        if (!c.ok()) return c.err();
        p.Params.emplace_back(std::string(name), std::string(value));
      }
      if (!c.done()) return c.err();
      p.Kind = StartupKind::Startup;
      return p;
    }
    default:
      return Errorf("pg-wire: unsupported protocol version {}.{}", code >> 16, code & 0xffff);
  }
}

bool MessageReader::MessageReady() const {
  if (Buffered() < 5) return false;
  int64_t n = int64_t(int32_t(loadBE32(buf_ + pos_ + 1)));
  return n >= 4 && uint64_t(n) + 1 <= Buffered();
}

Result<Message> MessageReader::Next() {
  releaseLargeBody();  // the previous message is done with
  char head[5];
  RETURN_IF_ERROR(readFull(head, 5));
  if (!knownFrontendType(head[0]))
    return Errorf("pg-wire: unknown message type {}", QuoteChar(head[0]));
  int64_t n = int64_t(int32_t(loadBE32(head + 1))) - 4;
  if (n < 0) return Errorf("pg-wire: invalid message length {}", n + 4);
  RETURN_IF_ERROR(checkCap(n));
  RETURN_IF_ERROR(readBody(size_t(n)));
  return Message{head[0], body_};
}

Result<std::string_view> DecodeQuery(std::string_view body) {
  Cursor c(body, "Query");
  std::string_view q = c.cstring();
  if (!c.done()) return c.err();
  return q;
}

Result<ParseMsg> DecodeParse(std::string_view body) {
  Cursor c(body, "Parse");
  ParseMsg m;
  m.Name = c.cstring();
  m.Query = c.cstring();
  int n = c.count16();
  for (int i = 0; i < n && c.ok(); i++) c.i32();
  if (!c.done()) return c.err();
  return m;
}

Result<BindMsg> DecodeBind(std::string_view body) {
  Cursor c(body, "Bind");
  BindMsg m;
  m.Portal = c.cstring();
  m.Statement = c.cstring();
  int nf = c.count16();
  for (int i = 0; i < nf && c.ok(); i++) c.i16();
  m.ParamCount = c.count16();
  for (int i = 0; i < m.ParamCount && c.ok(); i++) {
    int32_t len = c.i32();
    if (len < -1) return c.err();
    if (len > 0) c.bytes(size_t(len));
  }
  int nr = c.count16();
  for (int i = 0; i < nr && c.ok(); i++)
    if (c.i16() != 0) m.AnyBinaryResult = true;
  if (!c.done()) return c.err();
  return m;
}

Result<DescribeMsg> DecodeDescribe(std::string_view body) {
  Cursor c(body, "Describe");
  DescribeMsg m;
  m.Target = c.byte();
  m.Name = c.cstring();
  if (!c.done()) return c.err();
  return m;
}

Result<ExecuteMsg> DecodeExecute(std::string_view body) {
  Cursor c(body, "Execute");
  ExecuteMsg m;
  m.Portal = c.cstring();
  m.MaxRows = c.i32();
  if (!c.done()) return c.err();
  return m;
}

Result<CloseMsg> DecodeClose(std::string_view body) {
  Cursor c(body, "Close");
  CloseMsg m;
  m.Target = c.byte();
  m.Name = c.cstring();
  if (!c.done()) return c.err();
  return m;
}

Result<SASLInitialMsg> DecodeSASLInitialResponse(std::string_view body) {
  Cursor c(body, "SASLInitialResponse");
  SASLInitialMsg m;
  m.Mechanism = c.cstring();
  int32_t len = c.i32();
  if (len < -1) return c.err();
  if (len > 0) m.Data = c.bytes(size_t(len));
  if (!c.done()) return c.err();
  return m;
}

namespace {
void authMsg(std::string& out, uint32_t code, std::string_view data) {
  size_t at = beginMsg(out, 'R');
  putBE32(out, code);
  out.append(data);
  endMsg(out, at);
}
void fieldsMsg(std::string& out, char type, std::string_view severity, std::string_view code,
               std::string_view message, std::string_view table = {}, std::string_view constraint = {}) {
  size_t at = beginMsg(out, type);
  out += 'S';
  putCString(out, severity);
  out += 'C';
  putCString(out, code);
  out += 'M';
  putCString(out, message);
  if (!table.empty()) {
    out += 't';
    putCString(out, table);
  }
  if (!constraint.empty()) {
    out += 'n';
    putCString(out, constraint);
  }
  out += '\0';
  endMsg(out, at);
}
}  // namespace

void AppendAuthenticationSASL(std::string& out, std::span<const std::string_view> mechanisms) {
  size_t at = beginMsg(out, 'R');
  putBE32(out, 10);
  for (std::string_view m : mechanisms) putCString(out, m);
  out += '\0';
  endMsg(out, at);
}
void AppendAuthenticationSASLContinue(std::string& out, std::string_view data) {
  authMsg(out, 11, data);
}
void AppendAuthenticationSASLFinal(std::string& out, std::string_view data) {
  authMsg(out, 12, data);
}
void AppendAuthenticationOk(std::string& out) { authMsg(out, 0, {}); }

void AppendParameterStatus(std::string& out, std::string_view name, std::string_view value) {
  size_t at = beginMsg(out, 'S');
  putCString(out, name);
  putCString(out, value);
  endMsg(out, at);
}

void AppendBackendKeyData(std::string& out, uint32_t pid, uint32_t secret) {
  size_t at = beginMsg(out, 'K');
  putBE32(out, pid);
  putBE32(out, secret);
  endMsg(out, at);
}

void AppendReadyForQuery(std::string& out, char txStatus) {
  char b[6] = {'Z', 0, 0, 0, 5, txStatus};
  out.append(b, 6);
}

void AppendCommandComplete(std::string& out, std::string_view tag) {
  size_t at = beginMsg(out, 'C');
  putCString(out, tag);
  endMsg(out, at);
}

void AppendEmptyQueryResponse(std::string& out) { emptyMsg(out, 'I'); }
void AppendParseComplete(std::string& out) { emptyMsg(out, '1'); }
void AppendBindComplete(std::string& out) { emptyMsg(out, '2'); }
void AppendCloseComplete(std::string& out) { emptyMsg(out, '3'); }
void AppendNoData(std::string& out) { emptyMsg(out, 'n'); }
void AppendPortalSuspended(std::string& out) { emptyMsg(out, 's'); }

void AppendParameterDescription(std::string& out, std::span<const uint32_t> typeOIDs) {
  size_t at = beginMsg(out, 't');
  putBE16(out, uint16_t(typeOIDs.size()));
  for (uint32_t oid : typeOIDs) putBE32(out, oid);
  endMsg(out, at);
}

void AppendNotificationResponse(std::string& out, uint32_t pid, std::string_view channel,
                                std::string_view payload) {
  size_t at = beginMsg(out, 'A');
  putBE32(out, pid);
  putCString(out, channel);
  putCString(out, payload);
  endMsg(out, at);
}

void AppendErrorResponse(std::string& out, std::string_view severity, std::string_view code,
                         std::string_view message) {
  fieldsMsg(out, 'E', severity, code, message);
}
void AppendErrorResponse(std::string& out, std::string_view severity, std::string_view code,
                         std::string_view message, std::string_view table, std::string_view constraint) {
  fieldsMsg(out, 'E', severity, code, message, table, constraint);
}
void AppendNoticeResponse(std::string& out, std::string_view severity, std::string_view code,
                          std::string_view message) {
  fieldsMsg(out, 'N', severity, code, message);
}

Error CheckFieldCount(size_t n) {
  if (n <= kMaxDescribedFields) return Error();
  return Errorf("pg-wire: a result of {} columns exceeds the protocol's {}", n, kMaxDescribedFields)
      .WithSQLState("54011");
}

void AppendRowDescription(std::string& out, std::span<const FieldDesc> fields) {
  size_t at = beginMsg(out, 'T');
  putBE16(out, uint16_t(fields.size()));
  for (const FieldDesc& f : fields) {
    putCString(out, f.Name);
    char b[18];
    storeBE32(b, 0);                 // table OID
    storeBE16(b + 4, 0);             // attribute number
    storeBE32(b + 6, f.OID);         // type OID
    storeBE16(b + 10, 0xffff);       // type size -1
    storeBE32(b + 12, 0xffffffff);   // type modifier -1
    storeBE16(b + 16, 0);            // text format
    out.append(b, sizeof b);
  }
  endMsg(out, at);
}

DataRowEncoder::DataRowEncoder(std::string& buf) : buf_(buf), start_(buf.size()) {
  char b[7] = {'D', 0, 0, 0, 0, 0, 0};
  buf_.append(b, 7);
}

size_t DataRowEncoder::beginCell() {
  cells_++;
  size_t at = buf_.size();
  buf_.append(4, '\0');
  return at;
}

void DataRowEncoder::endCell(size_t lenAt) {
  size_t n = buf_.size() - lenAt - 4;
  // A cell above the int32 range is caught by Finish (the whole message is longer still).
  storeBE32(buf_.data() + lenAt, uint32_t(n));
}

void DataRowEncoder::Null() {
  cells_++;
  char b[4] = {char(0xff), char(0xff), char(0xff), char(0xff)};
  buf_.append(b, 4);
}

void DataRowEncoder::Text(std::string_view s) {
  cells_++;
  putBE32(buf_, uint32_t(s.size()));
  buf_.append(s);
}

void DataRowEncoder::Bool(bool v) {
  cells_++;
  char b[5] = {0, 0, 0, 1, v ? 't' : 'f'};
  buf_.append(b, 5);
}

void DataRowEncoder::Int(int64_t v) {
  cells_++;
  size_t at = buf_.size();
  // Formats straight into the buffer: room for the length word and 20 digits, cut to size.
  buf_.resize_and_overwrite(at + 4 + 20, [at, v](char* p, size_t) {
    auto r = std::to_chars(p + at + 4, p + at + 24, v);
    size_t n = size_t(r.ptr - (p + at + 4));
    storeBE32(p + at, uint32_t(n));
    return at + 4 + n;
  });
}

void DataRowEncoder::Float(double v) {
  cells_++;
  size_t at = buf_.size();
  buf_.resize_and_overwrite(at + 4 + kFloatTextMax, [at, v](char* p, size_t) {
    size_t n = FormatFloatG(p + at + 4, v, true);
    storeBE32(p + at, uint32_t(n));
    return at + 4 + n;
  });
}

void DataRowEncoder::Bytes(std::string_view v) {
  size_t at = beginCell();
  AppendBytesHex(buf_, v);
  endCell(at);
}

Error DataRowEncoder::Finish() {
  size_t len = buf_.size() - start_ - 1;
  if (cells_ > kMaxDescribedFields) {
    buf_.resize(start_);
    return Errorf("pg-wire: a row of {} columns exceeds the protocol's 65535", cells_);
  }
  if (len > size_t(std::numeric_limits<int32_t>::max())) {
    buf_.resize(start_);
    return Errorf("pg-wire: a row of {} bytes exceeds the protocol's message size", len);
  }
  storeBE32(buf_.data() + start_ + 1, uint32_t(len));
  storeBE16(buf_.data() + start_ + 5, uint16_t(cells_));
  return Error();
}

namespace {

// Bytes rows [lo, hi) of column v take at most in DataRows, beside the length words.
size_t colBound(const sql::ColVec& v, size_t lo, size_t hi) {
  const size_t n = hi - lo;
  auto textBytes = [&] { return v.Ends[hi - 1] - (lo == 0 ? 0 : v.Ends[lo - 1]); };
  switch (v.Form) {
    case sql::ColForm::Int: return 20 * n;
    case sql::ColForm::Float: return kFloatTextMax * n;
    case sql::ColForm::Bool: return n;
    case sql::ColForm::Text: return textBytes();
    case sql::ColForm::Bytes: return 2 * n + 2 * textBytes();
    case sql::ColForm::Runs: {
      size_t total = 0;
      for (size_t r = v.RunOf(lo), at = lo; at < hi; r++) {
        const size_t end = std::min(hi, v.RunEnds[r]);
        total += (end - at) * v.RunText(r).size();
        at = end;
      }
      return total;
    }
    default: return 0;
  }
}

// The cells of rows [lo, hi) one by one, for batches holding a column of result cells.
Error appendRowsByCell(std::string& out, const sql::ColBatch& b, size_t lo, size_t hi,
                       std::vector<size_t>* rowEnds) {
  const size_t start = out.size();
  const size_t ends = rowEnds != nullptr ? rowEnds->size() : 0;
  for (size_t i = lo; i < hi; i++) {
    DataRowEncoder row(out);
    for (size_t c = 0; c < b.Width(); c++) {
      const sql::Cell cell = b.CellAt(c, i);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              row.Null();
            } else if constexpr (std::is_same_v<T, bool>) {
              row.Bool(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              row.Int(v);
            } else if constexpr (std::is_same_v<T, double>) {
              row.Float(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              row.Text(v);
            } else {
              row.Bytes(v.B);
            }
          },
          cell);
    }
    if (Error e = row.Finish(); !e.ok()) {
      out.resize(start);
      if (rowEnds != nullptr) rowEnds->resize(ends);
      return e;
    }
    if (rowEnds != nullptr) rowEnds->push_back(out.size());
  }
  return Error();
}

}  // namespace

Error AppendDataRows(std::string& out, const sql::ColBatch& b, size_t lo, size_t hi,
                     std::vector<size_t>* rowEnds) {
  if (lo >= hi) return Error();
  const size_t w = b.Width();
  if (w > kMaxDescribedFields) {
    return Errorf("pg-wire: a row of {} columns exceeds the protocol's 65535", w);
  }
  size_t bound = (hi - lo) * (7 + 4 * w);
  for (size_t c = 0; c < w; c++) {
    if (b.Col(c).Form == sql::ColForm::Cells) return appendRowsByCell(out, b, lo, hi, rowEnds);
    bound += colBound(b.Col(c), lo, hi);
  }
  // A slice this large may hold a row beyond a message's length: let the row encoder check.
  if (bound > size_t(std::numeric_limits<int32_t>::max())) return appendRowsByCell(out, b, lo, hi, rowEnds);

  thread_local std::vector<size_t> run;  // per Runs column, the run of the current row
  run.assign(w, 0);
  for (size_t c = 0; c < w; c++) {
    if (b.Col(c).Form == sql::ColForm::Runs) run[c] = b.Col(c).RunOf(lo);
  }
  const size_t at = out.size();
  if (rowEnds != nullptr) rowEnds->reserve(rowEnds->size() + (hi - lo));
  out.resize_and_overwrite(at + bound, [&](char* base, size_t) {
    char* q = base + at;
    for (size_t i = lo; i < hi; i++) {
      char* row = q;
      *q = 'D';
      storeBE16(q + 5, uint16_t(w));
      q += 7;
      for (size_t c = 0; c < w; c++) {
        const sql::ColVec& v = b.Col(c);
        if (v.Form == sql::ColForm::Runs) {
          size_t& r = run[c];
          while (v.RunEnds[r] <= i) r++;
          const std::string_view t = v.RunText(r);
          storeBE32(q, uint32_t(t.size()));
          std::memcpy(q + 4, t.data(), t.size());
          q += 4 + t.size();
          continue;
        }
        if (v.Valid[i] == 0) {
          storeBE32(q, 0xffffffff);
          q += 4;
          continue;
        }
        size_t n = 0;
        switch (v.Form) {
          case sql::ColForm::Int: n = size_t(std::to_chars(q + 4, q + 24, v.I64[i]).ptr - (q + 4)); break;
          case sql::ColForm::Float: n = FormatFloatG(q + 4, v.F64[i], true); break;
          case sql::ColForm::Bool:
            q[4] = v.I64[i] != 0 ? 't' : 'f';
            n = 1;
            break;
          case sql::ColForm::Text: {
            const std::string_view t = v.TextAt(i);
            std::memcpy(q + 4, t.data(), t.size());
            n = t.size();
            break;
          }
          default: {  // Bytes
            static constexpr char kDigits[] = "0123456789abcdef";
            const std::string_view t = v.TextAt(i);
            char* d = q + 4;
            *d++ = '\\';
            *d++ = 'x';
            for (unsigned char ch : t) {
              *d++ = kDigits[ch >> 4];
              *d++ = kDigits[ch & 15];
            }
            n = size_t(d - (q + 4));
            break;
          }
        }
        storeBE32(q, uint32_t(n));
        q += 4 + n;
      }
      storeBE32(row + 1, uint32_t(q - row - 1));
      if (rowEnds != nullptr) rowEnds->push_back(size_t(q - base));
    }
    return size_t(q - base);
  });
  return Error();
}

Error RowBatch::Flush(Stream& w) {
  if (Buf.empty()) return Error();
  Error err = w.WriteAll(Buf);
  Buf.clear();
  Rows = 0;
  return err;
}

}  // namespace vorn::server
