// The table package file: one rows table's sealed column segments and a manifest naming the
// table, its kind and its columns with their types and checksums, as a Zstandard-compressed
// tar archive. Write makes one; Unpack checks one into a staging directory.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base.h"

namespace vorn::bundle {

inline constexpr int64_t FormatVersion = 1;
// The most of a "manifest.json" entry that Unpack reads.
inline constexpr size_t kMaxManifestBytes = 16777216;
// The most bytes Unpack writes into its directory unless the caller sets a smaller bound, and
// the most entries it reads: a package is bounded before it can fill a disk.
inline constexpr int64_t kMaxUnpackBytes = int64_t(1) << 40;
inline constexpr int kMaxUnpackEntries = 65536;

// One column of the manifest.
struct Channel {
  std::string Name;
  std::string Type;    // the catalog's type name of the column
  std::string File;    // "c_" + Name + ".seg"; empty when the package holds no data for it
  std::string SHA256;  // 64 lowercase hexadecimal digits of the file's bytes
};

struct Manifest {
  int64_t Format = FormatVersion;
  std::string Table;
  std::string Kind;
  int64_t Rows = 0;  // left out of the JSON when 0
  std::vector<Channel> Channels;
  nlohmann::ordered_json Meta;  // an object; left out when null or empty
};

// The entry name of a column's segment file: "c_" + name + ".seg".
std::string FileName(std::string_view column);

// Writes the package at path. files maps a column name to the segment file that holds its
// data; each such column gets its "file" and "sha256" filled in, in manifest order. The
// package is built in path + ".tmp" (which must not exist), fsynced and renamed to path,
// which must not exist either; on failure the temporary file is removed and path untouched.
Error Write(const std::string& path, const Manifest& manifest, const std::map<std::string, std::string>& files);

// Unpacks the package at path into dir (which must exist) under each entry's base name and
// returns its manifest once its format and every named file's checksum are checked. On
// failure the entries written so far stay in dir; the caller removes it.
// The entries' content together may not pass maxBytes (nor kMaxUnpackBytes):
// "bundle: the package unpacks past %d bytes — refused"; more than kMaxUnpackEntries
// entries: "bundle: the package holds more than %d entries — refused".
Result<Manifest> Unpack(const std::string& path, const std::string& dir, int64_t maxBytes = kMaxUnpackBytes);

// The strict form an attach needs on top of Unpack's checks: every column that names a file
// names exactly FileName(its name) and carries a "sha256". Columns without a file pass.
Error CheckFiles(const Manifest& manifest);

// The manifest as the package stores it (two-space indentation, no trailing newline), and
// back. Decoding matches key names without regard to case and ignores unknown keys.
Result<std::string> EncodeManifest(const Manifest& manifest);
Result<Manifest> DecodeManifest(std::string_view text);

// SHA-256 of a file's bytes as 64 lowercase hexadecimal digits.
Result<std::string> FileSHA(const std::string& path);

}  // namespace vorn::bundle
