// The console's JSON answers: writeJSON and writeErr on a response, and jsonCell, the form of
// a result cell that clients reading every number as a float can hold.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "server/http_server.h"
#include "sql/sql.h"

namespace vorn::server {

// Sends the compact JSON text w holds with a newline, as "application/json" with status.
void writeJSON(httpResponse& w, int status, const JSONWriter& body);
// {"ok":true}.
void writeOK(httpResponse& w);
// {"error": message}.
void writeErr(httpResponse& w, int status, std::string_view message);
// The JSON text of {"error": message} (stream frames reuse it).
std::string errObject(std::string_view message);
// Writes one result cell: NULL and non-finite floats as null, integers beyond 2^53 as their
// decimal text, byte strings in standard base64.
void jsonCell(JSONWriter& j, const sql::Cell& c);
// The token an "Authorization" header presents: the value without one leading "Bearer ".
std::string_view presentedToken(const httpRequest& r);
// The status and headers of a server-sent event stream.
void sseHeaders(httpResponse& w);
// A JSON writer for answers: compact.
inline JSONWriter answerWriter() { return JSONWriter(0); }

}  // namespace vorn::server
