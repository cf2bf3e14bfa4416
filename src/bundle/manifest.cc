// The package manifest as JSON, its checks, and the SHA-256 digests it records.
//
// "manifest.json", two-space indented, no trailing newline, keys in this order:
//   "format"   integer, always written: 1
//   "table"    text, always written: the exported table's name
//   "kind"     text, always written: "rows" for packages of rows tables
//   "rows"     int64, left out when 0
//   "channels" array, always written (null when empty), one object per column:
//                "name" text, "type" text (the catalog's type name),
//                "file" text "c_<name>.seg", left out when the column has no data,
//                "sha256" 64 lowercase hexadecimal digits, left out when empty
//   "meta"     object of any values, left out when empty
// A reader matches keys without regard to case and ignores keys it does not know.
#include <fcntl.h>

#include <cctype>
#include <memory>

#include "bundle/bundle.h"
#include "bundle/sha256.h"
#include "fsutil/fsutil.h"

namespace vorn::bundle {
namespace {

void writeValue(JSONWriter& w, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        writeValue(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) writeValue(w, item);
      w.EndArray();
      break;
    case nlohmann::ordered_json::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case nlohmann::ordered_json::value_t::boolean: w.Bool(v.get<bool>()); break;
    case nlohmann::ordered_json::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    case nlohmann::ordered_json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case nlohmann::ordered_json::value_t::number_float: w.Double(v.get<double>()); break;
    default: w.Null(); break;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error bad(std::string_view detail) { return Errorf("bundle: bad manifest: {}", detail); }

Error readText(const nlohmann::ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return bad(fmt::format("{} is not a string", Quote(key)));
  out = v.get<std::string>();
  return Error();
}

Error readInt(const nlohmann::ordered_json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return Error();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get<uint64_t>());
    return Error();
  }
  return bad(fmt::format("{} is not a 64-bit integer", Quote(key)));
}

Error readChannel(const nlohmann::ordered_json& v, Channel& c) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return bad("a channel is not an object");
  for (const auto& [k, item] : v.items()) {
    std::string key = lower(k);
    if (key == "name") RETURN_IF_ERROR(readText(item, "name", c.Name));
    if (key == "type") RETURN_IF_ERROR(readText(item, "type", c.Type));
    if (key == "file") RETURN_IF_ERROR(readText(item, "file", c.File));
    if (key == "sha256") RETURN_IF_ERROR(readText(item, "sha256", c.SHA256));
  }
  return Error();
}

}  // namespace

std::string FileName(std::string_view column) { return fmt::format("c_{}.seg", column); }

Result<std::string> EncodeManifest(const Manifest& m) {
  JSONWriter w(2);
  w.BeginObject();
  w.Key("format");
  w.Int(m.Format);
  w.Key("table");
  w.String(m.Table);
  w.Key("kind");
  w.String(m.Kind);
  if (m.Rows != 0) {
    w.Key("rows");
    w.Int(m.Rows);
  }
  w.Key("channels");
  if (m.Channels.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Channel& c : m.Channels) {
      w.BeginObject();
      w.Key("name");
      w.String(c.Name);
      w.Key("type");
      w.String(c.Type);
      if (!c.File.empty()) {
        w.Key("file");
        w.String(c.File);
      }
      if (!c.SHA256.empty()) {
        w.Key("sha256");
        w.String(c.SHA256);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (m.Meta.is_object() && !m.Meta.empty()) {
    w.Key("meta");
    writeValue(w, m.Meta);
  }
  w.EndObject();
  RETURN_IF_ERROR(w.Err());
  return w.Take();
}

Result<Manifest> DecodeManifest(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return bad(e.what());
  }
  if (!doc.is_object()) return bad("not a JSON object");
  Manifest m;
  m.Format = 0;  // a manifest that does not say its format is not format 1
  for (const auto& [k, v] : doc.items()) {
    std::string key = lower(k);
    if (key == "format") RETURN_IF_ERROR(readInt(v, "format", m.Format));
    if (key == "table") RETURN_IF_ERROR(readText(v, "table", m.Table));
    if (key == "kind") RETURN_IF_ERROR(readText(v, "kind", m.Kind));
    if (key == "rows") RETURN_IF_ERROR(readInt(v, "rows", m.Rows));
    if (key == "channels") {
      if (v.is_null()) {
        m.Channels.clear();
        continue;
      }
      if (!v.is_array()) return bad("\"channels\" is not an array");
      m.Channels.assign(v.size(), Channel{});
      for (size_t i = 0; i < v.size(); i++) RETURN_IF_ERROR(readChannel(v[i], m.Channels[i]));
    }
    if (key == "meta") {
      if (!v.is_null() && !v.is_object()) return bad("\"meta\" is not an object");
      m.Meta = v;
    }
  }
  return m;
}

Error CheckFiles(const Manifest& m) {
  for (const Channel& c : m.Channels) {
    if (c.File.empty()) continue;
    if (std::string want = FileName(c.Name); c.File != want) {
      return Errorf("bundle: channel {} names the file {}, not {}", Quote(c.Name), Quote(c.File), Quote(want));
    }
    if (c.SHA256.empty()) return Errorf("bundle: channel {} has a file but no sha256", Quote(c.Name));
  }
  return Error();
}

Result<std::string> FileSHA(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDONLY));
  Sha256 sha;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  Error err;
  for (;;) {
    auto n = fsutil::ReadSome(fd, buf.get(), kChunk, path);
    if (!n.has_value()) err = n.error();
    if (!n.has_value() || *n == 0) break;
    sha.Update(std::string_view(buf.get(), *n));
  }
  (void)fsutil::CloseFile(fd, path);
  RETURN_IF_ERROR(err);
  std::string hex = sha.Hex();
  if (hex.empty()) return Errorf("bundle: SHA-256 of {} failed", path);
  return hex;
}

}  // namespace vorn::bundle
