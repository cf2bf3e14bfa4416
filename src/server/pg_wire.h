// The PostgreSQL frontend/backend protocol 3.0 codec: the reader of start-up packets and typed
// frontend messages (with the per-connection body cap), the decoders of the frontend messages
// the server acts on, and the encoders of every backend message it sends. The byte layouts are
// written out at the top of pg_wire.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "server/stream.h"
#include "sql/sql.h"

namespace vorn::server {

// Largest message body of an authenticated connection (64 MiB).
inline constexpr size_t defaultMaxPGMsgBytes = 64 << 20;
// Largest message body before authentication has completed (64 KiB).
inline constexpr size_t kMaxPreAuthMsgBytes = 64 << 10;
// The most buffer capacity a connection's reader and writers each keep while it waits for its
// client: a larger buffer a message or a reply needed is given back.
inline constexpr size_t kIdleBufferBytes = 16 << 10;
// Bounds of a start-up packet's body (after its length word).
inline constexpr size_t kMinStartupBody = 4;
inline constexpr size_t kMaxStartupBody = 10000;

// Start-up packet codes.
inline constexpr uint32_t kProtocol30 = 196608;  // 3 << 16
inline constexpr uint32_t kSSLRequestCode = 80877103;
inline constexpr uint32_t kGSSENCRequestCode = 80877104;
inline constexpr uint32_t kCancelRequestCode = 80877102;

enum class StartupKind { Startup, SSLRequest, GSSENCRequest, CancelRequest };

struct StartupPacket {
  StartupKind Kind = StartupKind::Startup;
  // StartupMessage: the parameters in the order sent.
  std::vector<std::pair<std::string, std::string>> Params;
  // CancelRequest: the target's process id and secret.
  uint32_t PID = 0;
  uint32_t Secret = 0;

  // The value of a parameter, empty when absent.
  std::string_view Param(std::string_view name) const;
};

// One typed frontend message; Body is valid until the reader's next call.
struct Message {
  char Type = 0;
  std::string_view Body;
};

// Frontend message types.
inline constexpr char kMsgQuery = 'Q';
inline constexpr char kMsgParse = 'P';
inline constexpr char kMsgBind = 'B';
inline constexpr char kMsgDescribe = 'D';
inline constexpr char kMsgExecute = 'E';
inline constexpr char kMsgClose = 'C';
inline constexpr char kMsgSync = 'S';
inline constexpr char kMsgTerminate = 'X';
inline constexpr char kMsgFlush = 'H';
inline constexpr char kMsgFunctionCall = 'F';
inline constexpr char kMsgCopyData = 'd';
inline constexpr char kMsgCopyDone = 'c';
inline constexpr char kMsgCopyFail = 'f';
inline constexpr char kMsgPassword = 'p';  // also SASLInitialResponse and SASLResponse

// Reads start-up packets and typed messages from a stream through a 4096-byte buffer. Every
// body length is checked against the cap before anything of the body is read.
class MessageReader {
 public:
  static constexpr size_t kBufSize = 4096;

  MessageReader(Stream* s, size_t maxBody) : s_(s), max_(maxBody) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  void SetMaxBody(size_t maxBody) { max_ = maxBody; }
  size_t MaxBody() const { return max_; }
  // Bytes read from the stream and not yet consumed.
  size_t Buffered() const { return end_ - pos_; }
  // A whole typed message is already buffered, so the next Next() reads nothing from the
  // stream.
  bool MessageReady() const;

  // One start-up packet: a protocol 3.0 StartupMessage, SSLRequest, GSSENCRequest or
  // CancelRequest. Any other code or a bad length is an error.
  Result<StartupPacket> ReadStartup();
  // One typed message. An unknown type byte, a bad length or a body above the cap is an error.
  // The body stays valid until the next call, which first lets a large one go.
  Result<Message> Next();
  // The capacity held for message bodies.
  size_t BodyCapacity() const { return body_.capacity(); }

 private:
  Error readFull(char* dst, size_t n);
  Error readBody(size_t n);
  void releaseLargeBody();
  Error checkCap(int64_t n) const;

  Stream* s_;
  size_t max_;
  size_t pos_ = 0, end_ = 0;
  std::string body_;  // the current message's body, reused
  char buf_[kBufSize];
};

// Decoded frontend messages (views into the message body).
struct ParseMsg {
  std::string_view Name, Query;
};
struct BindMsg {
  std::string_view Portal, Statement;
  int ParamCount = 0;          // parameter values carried
  bool AnyBinaryResult = false;  // a result-column format code other than 0 (text)
};
struct DescribeMsg {
  char Target = 0;  // 'S' statement, 'P' portal (other values are the caller's to refuse)
  std::string_view Name;
};
struct ExecuteMsg {
  std::string_view Portal;
  int32_t MaxRows = 0;
};
struct CloseMsg {
  char Target = 0;
  std::string_view Name;
};
struct SASLInitialMsg {
  std::string_view Mechanism;
  std::string_view Data;  // empty when the client sent none (length -1)
};

Result<std::string_view> DecodeQuery(std::string_view body);
Result<ParseMsg> DecodeParse(std::string_view body);
Result<BindMsg> DecodeBind(std::string_view body);
Result<DescribeMsg> DecodeDescribe(std::string_view body);
Result<ExecuteMsg> DecodeExecute(std::string_view body);
Result<CloseMsg> DecodeClose(std::string_view body);
Result<SASLInitialMsg> DecodeSASLInitialResponse(std::string_view body);

// Backend message encoders: each appends one whole message to out. Texts sent as C strings
// lose any NUL byte they hold (a NUL would end the field early and break the framing).
void AppendAuthenticationSASL(std::string& out, std::span<const std::string_view> mechanisms);
void AppendAuthenticationSASLContinue(std::string& out, std::string_view data);
void AppendAuthenticationSASLFinal(std::string& out, std::string_view data);
void AppendAuthenticationOk(std::string& out);
void AppendParameterStatus(std::string& out, std::string_view name, std::string_view value);
void AppendBackendKeyData(std::string& out, uint32_t pid, uint32_t secret);
void AppendReadyForQuery(std::string& out, char txStatus);
void AppendCommandComplete(std::string& out, std::string_view tag);
void AppendEmptyQueryResponse(std::string& out);
void AppendParseComplete(std::string& out);
void AppendBindComplete(std::string& out);
void AppendCloseComplete(std::string& out);
void AppendNoData(std::string& out);
void AppendPortalSuspended(std::string& out);
void AppendParameterDescription(std::string& out, std::span<const uint32_t> typeOIDs);
void AppendNotificationResponse(std::string& out, uint32_t pid, std::string_view channel,
                                std::string_view payload);
// ErrorResponse (and NoticeResponse) with exactly the severity, SQLSTATE and message fields.
void AppendErrorResponse(std::string& out, std::string_view severity, std::string_view code,
                         std::string_view message);
// ErrorResponse that also names a table ('t') and a constraint ('n'), each sent only when
// not empty.
void AppendErrorResponse(std::string& out, std::string_view severity, std::string_view code,
                         std::string_view message, std::string_view table, std::string_view constraint);
void AppendNoticeResponse(std::string& out, std::string_view severity, std::string_view code,
                          std::string_view message);

// Result-column OIDs of the result model.
inline constexpr uint32_t kOIDBool = 16;
inline constexpr uint32_t kOIDBytea = 17;
inline constexpr uint32_t kOIDInt8 = 20;
inline constexpr uint32_t kOIDText = 25;
inline constexpr uint32_t kOIDFloat8 = 701;

struct FieldDesc {
  std::string_view Name;
  uint32_t OID = kOIDText;
};
// RowDescription: table OID 0, attribute 0, the type OID, size -1, modifier -1, text format.
// Its field count is 16 bits: callers check the shape with CheckFieldCount first.
void AppendRowDescription(std::string& out, std::span<const FieldDesc> fields);
// "pg-wire: a result of %d columns exceeds the protocol's 65535" (SQLSTATE 54011) beyond the
// count a RowDescription or ParameterDescription can carry.
inline constexpr size_t kMaxDescribedFields = 65535;
Error CheckFieldCount(size_t n);

// Appends one DataRow to a buffer, cell by cell, formatting numbers straight into it:
//   DataRowEncoder row(buf); row.Text("a"); row.Int(5); RETURN_IF_ERROR(row.Finish());
// No allocation beyond the buffer's own growth. Finish fails (and removes the partial row)
// when the row has more than 65535 cells or does not fit a message length.
class DataRowEncoder {
 public:
  explicit DataRowEncoder(std::string& buf);
  void Null();
  void Text(std::string_view s);  // text cells: the bytes as they are
  void Bool(bool v);               // "t" / "f"
  void Int(int64_t v);             // decimal
  void Float(double v);            // the float text of the result model
  void Bytes(std::string_view b);  // "\x" and lowercase hexadecimal
  Error Finish();

 private:
  size_t beginCell();
  void endCell(size_t lenAt);
  std::string& buf_;
  size_t start_;
  size_t cells_ = 0;
};

// DataRows of rows [lo, hi) of a column batch appended to out, written column by column
// straight from the batch's arrays (numbers formatted in place, each entity run's text read
// once) into room reserved once for the whole slice. The cell texts are those of
// DataRowEncoder. Fails (nothing appended) as Finish does.
// With rowEnds, where each row's bytes end in out is appended to it.
Error AppendDataRows(std::string& out, const sql::ColBatch& b, size_t lo, size_t hi,
                     std::vector<size_t>* rowEnds = nullptr);

// Encoded DataRows waiting for one write: written every pgFlushRows rows or pgFlushBytes bytes.
inline constexpr int pgFlushRows = 256;
inline constexpr size_t pgFlushBytes = 262144;

struct RowBatch {
  std::string Buf;
  int Rows = 0;

  bool Due() const { return Rows >= pgFlushRows || Buf.size() >= pgFlushBytes; }
  // Writes the batch in one call (nothing when empty) and empties it whatever the outcome,
  // keeping the buffer's capacity.
  Error Flush(Stream& w);
};

}  // namespace vorn::server
