// Tests of the table package file: what Write puts in the archive, Unpack's checks and
// refusals, packages made by hand with other entry orders and names, and corrupted files.
#include "bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_testing.h"
#include "bundle/sha256.h"
#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::bundle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::testing::ReadBytes;
using vorn::testing::TempDir;
using vorn::testing::WriteBytes;

// Takes the digest of bytes in memory, so the expected values do not depend on FileSHA or on what
// was written to disk.
std::string sha(std::string_view b) {
  Sha256 s;
  s.Update(b);
  return s.Hex();
}

// File and SHA256 start empty in each column. Write fills them in for the columns its files map
// names, so a test picks which columns carry data through that map alone.
Manifest rowsManifest() {
  Manifest m;
  m.Table = "places";
  m.Kind = "rows";
  m.Channels = {{"name", "string", "", ""}, {"pos", "int64", "", ""}, {"note", "string", "", ""}};
  return m;
}

// The two counters number the staging directories and the hand-made packages, so that several of
// them in one test do not collide: stage0, stage1, hand0.vpkg and so on.
class BundleTest : public ::testing::Test {
 protected:
  TempDir dir_{"bundle_test"};
  std::string at(std::string_view name) const { return dir_.File(name); }
  // Unpack needs a directory that exists, and a refused package leaves its entries behind. A new
  // directory for each call keeps one attempt's leftovers out of the next one's result.
  std::string stage() {
    std::string d = at("stage" + std::to_string(stages_++));
    EXPECT_OK(fsutil::MkdirAll(d));
    return d;
  }
  // A package file made from hand-built entries.
  std::string handMade(const testing::Entries& entries) {
    // Going around Write lets a test build what Write does not produce: a wrong digest, a missing
    // manifest, or entry names with directory parts.
    std::string p = at("hand" + std::to_string(hand_++) + ".vpkg");
    WriteBytes(p, testing::Zstd(testing::Tar(entries)));
    return p;
  }
  // Returns an empty text when the package unpacks. A caller that expects a non-empty prefix
  // therefore also fails when a package that had to be refused is accepted.
  std::string unpackError(const std::string& pkg) {
    auto r = Unpack(pkg, stage());
    return r.has_value() ? "" : r.error().message();
  }
  int stages_ = 0, hand_ = 0;
};

// The expected digest is spelled out here because sha() uses the Sha256 class too and could agree
// with a wrong result.
TEST_F(BundleTest, FileSHAIsLowercaseHex) {
  WriteBytes(at("abc"), "abc");
  ASSERT_OK_AND_ASSIGN(std::string d, FileSHA(at("abc")));
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileSHA(at("missing")).has_value());
}

// Two of the three columns get data. The third, "note", has to come back with neither a file nor a
// digest, while its entry in the manifest stays.
TEST_F(BundleTest, WriteThenUnpackRoundTrips) {
  std::string nameSeg = "VOSG name segment bytes";
  std::string posSeg(300000, '\x07');  // more than one copy chunk of the tar writer's blocks
  WriteBytes(at("c1.seg"), nameSeg);
  WriteBytes(at("c2.seg"), posSeg);
  ASSERT_OK(Write(at("p.vpkg"), rowsManifest(), {{"name", at("c1.seg")}, {"pos", at("c2.seg")}}));
  // The package is built under the ".tmp" name and renamed, so that name must be gone after
  // success.
  EXPECT_FALSE(fsutil::PathExists(at("p.vpkg.tmp")));

  std::string out = stage();
  ASSERT_OK_AND_ASSIGN(Manifest m, Unpack(at("p.vpkg"), out));
  EXPECT_EQ(m.Format, 1);
  EXPECT_EQ(m.Table, "places");
  EXPECT_EQ(m.Kind, "rows");
  ASSERT_EQ(m.Channels.size(), 3u);
  EXPECT_EQ(m.Channels[0].File, "c_name.seg");
  EXPECT_EQ(m.Channels[0].SHA256, sha(nameSeg));
  EXPECT_EQ(m.Channels[1].File, "c_pos.seg");
  EXPECT_EQ(m.Channels[1].SHA256, sha(posSeg));
  EXPECT_EQ(m.Channels[2].File, "");
  EXPECT_EQ(m.Channels[2].SHA256, "");
  EXPECT_EQ(ReadBytes(out + "/c_name.seg"), nameSeg);
  EXPECT_EQ(ReadBytes(out + "/c_pos.seg"), posSeg);
  // Counts the directory's entries so that a stray file would show up, which reading the two
  // segments by name would not reveal.
  ASSERT_OK_AND_ASSIGN(auto listed, fsutil::ListDir(out));
  EXPECT_EQ(listed.size(), 2u);  // the manifest is not written into the directory
  EXPECT_OK(CheckFiles(m));
}

TEST_F(BundleTest, ArchiveHoldsTheManifestFirstWithBareHeaders) {
  WriteBytes(at("c1.seg"), "one");
  WriteBytes(at("c3.seg"), "three");
  ASSERT_OK(Write(at("p.vpkg"), rowsManifest(), {{"note", at("c3.seg")}, {"name", at("c1.seg")}}));
  std::string file = ReadBytes(at("p.vpkg"));
  ASSERT_GE(file.size(), 4u);
  // A Zstandard frame starts with these four bytes. The explicit length keeps the comparison on
  // exactly four bytes, whatever their values.
  EXPECT_EQ(file.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
  std::string tar = testing::Unzstd(file);
  ASSERT_GE(tar.size(), 1024u);
  // A tar archive is made of 512-byte blocks. The first header begins with the entry's name at
  // offset 0 and has its format mark at offset 257, which the next two checks read directly.
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(0, 13), "manifest.json");
  EXPECT_EQ(tar.substr(257, 5), "ustar");

  std::vector<testing::EntryInfo> entries = testing::ReadTar(tar);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "c_name.seg");  // manifest order, not the map's
  EXPECT_EQ(entries[2].name, "c_note.seg");
  // With fixed mode, owner and time, the headers do not vary with the user who exports or with the
  // moment of the export.
  for (const auto& e : entries) {
    EXPECT_TRUE(e.regular) << e.name;
    EXPECT_EQ(e.mode, 0644) << e.name;
    EXPECT_EQ(e.uid, 0) << e.name;
    EXPECT_EQ(e.gid, 0) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_EQ(e.uname, "") << e.name;
    EXPECT_EQ(e.gname, "") << e.name;
  }
  EXPECT_EQ(entries[2].content, "three");
  // The whole text is compared, so key order, indentation and omissions are all pinned: no "rows"
  // because it is 0, no "meta", and neither "file" nor "sha256" for "pos", which got no segment.
  EXPECT_EQ(entries[0].content,
            "{\n"
            "  \"format\": 1,\n"
            "  \"table\": \"places\",\n"
            "  \"kind\": \"rows\",\n"
            "  \"channels\": [\n"
            "    {\n"
            "      \"name\": \"name\",\n"
            "      \"type\": \"string\",\n"
            "      \"file\": \"c_name.seg\",\n"
            "      \"sha256\": \"" + sha("one") + "\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"pos\",\n"
            "      \"type\": \"int64\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"note\",\n"
            "      \"type\": \"string\",\n"
            "      \"file\": \"c_note.seg\",\n"
            "      \"sha256\": \"" + sha("three") + "\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Encodes the same manifest twice, first with its optional parts unset and then with them set, to
// show that "rows" and "meta" appear only when they hold something, while "channels" is written as
// null even when empty.
TEST_F(BundleTest, ManifestEncodingOfRowsMetaAndNoChannels) {
  Manifest m;
  m.Table = "t";
  m.Kind = "kv";
  ASSERT_OK_AND_ASSIGN(std::string bare, EncodeManifest(m));
  EXPECT_EQ(bare, "{\n  \"format\": 1,\n  \"table\": \"t\",\n  \"kind\": \"kv\",\n  \"channels\": null\n}");
  m.Rows = 12;
  m.Meta = nlohmann::ordered_json::object();
  // "z" is set before "a" on purpose: the ordered JSON type keeps insertion order, and a sorting
  // writer would swap them. The angle brackets show the writer's escapes, which decoding turns
  // back into plain characters.
  m.Meta["z"] = 1;
  m.Meta["a"] = "<x>";
  ASSERT_OK_AND_ASSIGN(std::string full, EncodeManifest(m));
  EXPECT_EQ(full,
            "{\n  \"format\": 1,\n  \"table\": \"t\",\n  \"kind\": \"kv\",\n  \"rows\": 12,\n"
            "  \"channels\": null,\n  \"meta\": {\n    \"z\": 1,\n    \"a\": \"\\u003cx\\u003e\"\n  }\n}");
  ASSERT_OK_AND_ASSIGN(Manifest back, DecodeManifest(full));
  EXPECT_EQ(back.Rows, 12);
  EXPECT_TRUE(back.Channels.empty());
  EXPECT_EQ(back.Meta.dump(), "{\"z\":1,\"a\":\"<x>\"}");
}

// Keys are lowered before they are compared, at the top level and inside a channel alike. The
// unknown "extra" and "x" hold an array and a null, to show that a value of an unknown key is not
// checked for its type.
TEST_F(BundleTest, ManifestDecodingIgnoresCaseAndUnknownKeys) {
  ASSERT_OK_AND_ASSIGN(Manifest m, DecodeManifest(R"({"FORMAT": 1, "Table": "t", "extra": [1, 2],
      "CHANNELS": [{"NAME": "a", "Type": "string", "File": "c_a.seg", "SHA256": "ab", "x": null}]})"));
  EXPECT_EQ(m.Format, 1);
  EXPECT_EQ(m.Table, "t");
  ASSERT_EQ(m.Channels.size(), 1u);
  EXPECT_EQ(m.Channels[0].Name, "a");
  EXPECT_EQ(m.Channels[0].Type, "string");
  EXPECT_EQ(m.Channels[0].File, "c_a.seg");
  EXPECT_EQ(m.Channels[0].SHA256, "ab");

  struct Case {
    std::string text, want;
  };
  // A want that ends right after "bad manifest: " stands for a syntax error, where the rest of the
  // message is the JSON library's own text. The other cases parse as JSON but have the wrong type,
  // and their messages come from this package's readers.
  std::vector<Case> cases = {
      {"{\"format\": 1", "bundle: bad manifest: "},
      {"[1]", "bundle: bad manifest: not a JSON object"},
      {"{\"format\": 1.5}", "bundle: bad manifest: \"format\" is not a 64-bit integer"},
      {"{\"format\": \"1\"}", "bundle: bad manifest: \"format\" is not a 64-bit integer"},
      {"{\"table\": 3}", "bundle: bad manifest: \"table\" is not a string"},
      {"{\"channels\": {}}", "bundle: bad manifest: \"channels\" is not an array"},
      {"{\"channels\": [3]}", "bundle: bad manifest: a channel is not an object"},
      {"{\"channels\": [{\"sha256\": 5}]}", "bundle: bad manifest: \"sha256\" is not a string"},
      {"{\"meta\": []}", "bundle: bad manifest: \"meta\" is not an object"},
      {"{\"format\": 1} trailing", "bundle: bad manifest: "},
  };
  for (const Case& c : cases) {
    auto r = DecodeManifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares only the beginning, so the library's wording may change without breaking the test.
    EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.text;
  }
}

// Walks through the points where Write can fail: the target exists, the temporary name is taken, a
// source is missing, the fsync fails. In each case the files that were there before must be
// unchanged and no new ones may remain.
TEST_F(BundleTest, WriteRefusesToReplaceAndCleansUp) {
  WriteBytes(at("c1.seg"), "one");
  WriteBytes(at("exists.vpkg"), "precious");
  Error err = Write(at("exists.vpkg"), rowsManifest(), {{"name", at("c1.seg")}});
  EXPECT_EQ(err.message(), "bundle: " + Quote(at("exists.vpkg")) + " already exists");
  EXPECT_EQ(ReadBytes(at("exists.vpkg")), "precious");

  // This temporary file belongs to another writer. Write must fail with EEXIST and also leave the
  // file alone: its clean-up covers only a temporary file it created itself.
  WriteBytes(at("busy.vpkg.tmp"), "someone else's");
  err = Write(at("busy.vpkg"), rowsManifest(), {{"name", at("c1.seg")}});
  EXPECT_EQ(err.Errno(), EEXIST) << err.message();
  EXPECT_EQ(ReadBytes(at("busy.vpkg.tmp")), "someone else's");
  EXPECT_FALSE(fsutil::PathExists(at("busy.vpkg")));

  // The map names a segment that does not exist, so the error must still be recognisable as "not
  // found", with no half-built package left under either name.
  err = Write(at("nosrc.vpkg"), rowsManifest(), {{"name", at("missing.seg")}});
  EXPECT_TRUE(fsutil::IsNotExist(err)) << err.message();
  EXPECT_FALSE(fsutil::PathExists(at("nosrc.vpkg")));
  EXPECT_FALSE(fsutil::PathExists(at("nosrc.vpkg.tmp")));

  {
    // An fsync error has to reach the caller as it is. If it were dropped, a package that may not
    // be on disk would be renamed into place and reported as written.
    vorn::testing::FsyncFault fault(EIO, "sync.vpkg.tmp");
    err = Write(at("sync.vpkg"), rowsManifest(), {{"name", at("c1.seg")}});
    EXPECT_EQ(err.Errno(), EIO) << err.message();
  }
  EXPECT_FALSE(fsutil::PathExists(at("sync.vpkg")));
  EXPECT_FALSE(fsutil::PathExists(at("sync.vpkg.tmp")));
}

TEST_F(BundleTest, UnpackRefusals) {
  std::string seg = "segment bytes";
  // Builds a manifest with one column "a", whose file name, digest and format a case can set
  // wrongly one at a time while the rest stays valid.
  auto manifestFor = [&](std::string file, std::string digest, int format = 1) {
    return "{\"format\": " + std::to_string(format) + ", \"table\": \"t\", \"kind\": \"rows\", \"channels\": [" +
           "{\"name\": \"a\", \"type\": \"string\", \"file\": \"" + file + "\", \"sha256\": \"" + digest + "\"}]}";
  };
  std::string good = manifestFor("c_a.seg", sha(seg));
  std::string flipped = seg;
  // Changes a single bit and keeps the length, so the sizes still agree and only the checksum can
  // tell the two segments apart.
  flipped[3] ^= 1;
  WriteBytes(at("plain.tar"), testing::Tar({{"manifest.json", good}}));
  WriteBytes(at("empty"), "");
  WriteBytes(at("notar.zst"), testing::Zstd(std::string(2000, 'q')));
  std::string whole = testing::Zstd(testing::Tar({{"manifest.json", good}, {"c_a.seg", seg}}));
  // Without its last five bytes the stream stops before the frame is complete. The next file has
  // the opposite fault: a complete frame followed by bytes that start no new one.
  WriteBytes(at("cut.zst"), whole.substr(0, whole.size() - 5));
  WriteBytes(at("trailing.zst"), whole + "junk");
  // The padding alone is as long as the limit, so the closing quote and braces lie beyond it. The
  // part that Unpack reads ends inside a string and fails as JSON.
  std::string big = "{\"format\": 1, \"meta\": {\"pad\": \"" + std::string(kMaxManifestBytes, 'x') + "\"}}";

  struct Case {
    std::string name, pkg, want;
  };
  // In the case "file with a directory part" manifest and entry agree on "../c_a.seg", yet it is
  // refused: the entry is stored under its base name "c_a.seg", so the name in the manifest
  // matches nothing. A named entry that is missing gives the same checksum message.
  std::vector<Case> cases = {
      {"missing file", at("nothing.vpkg"), "open " + at("nothing.vpkg") + ": No such file or directory"},
      {"empty file", at("empty"), "bundle: zstd: empty file, not a Zstandard stream"},
      {"plain tar", at("plain.tar"), "bundle: zstd: Unknown frame descriptor"},
      {"zstd of no tar", at("notar.zst"), "bundle: tar: "},
      {"cut stream", at("cut.zst"), "bundle: zstd: the stream ends inside a frame"},
      {"bytes after the stream", at("trailing.zst"), "bundle: zstd: Unknown frame descriptor"},
      {"bad manifest", handMade({{"manifest.json", "{\"format\": "}}), "bundle: bad manifest: "},
      {"manifest cut at 16 MiB", handMade({{"manifest.json", big}}), "bundle: bad manifest: "},
      {"format 2", handMade({{"manifest.json", manifestFor("c_a.seg", sha(seg), 2)}, {"c_a.seg", seg}}),
       "bundle: format 2, this node speaks 1"},
      {"no format", handMade({{"manifest.json", "{\"table\": \"t\"}"}}), "bundle: format 0, this node speaks 1"},
      {"no manifest", handMade({{"c_a.seg", seg}}), "bundle: no manifest.json"},
      {"flipped byte", handMade({{"manifest.json", good}, {"c_a.seg", flipped}}),
       "bundle: checksum mismatch on c_a.seg — corrupt or tampered"},
      {"named entry missing", handMade({{"manifest.json", good}}),
       "bundle: checksum mismatch on c_a.seg — corrupt or tampered"},
      {"file with a directory part", handMade({{"manifest.json", manifestFor("../c_a.seg", sha(seg))}, {"../c_a.seg", seg}}),
       "bundle: checksum mismatch on ../c_a.seg — corrupt or tampered"},
      {"entry naming no file", handMade({{"manifest.json", good}, {"x/..", seg}}), "bundle: entry \"x/..\" names no file"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(unpackError(c.pkg), StartsWith(c.want)) << c.name;
    // An empty prefix matches any text, even the empty one unpackError gives on success, so such a
    // case would test nothing.
    EXPECT_FALSE(c.want.empty());
  }
}

TEST_F(BundleTest, UnpackAcceptsOtherOrdersAndKeepsEntriesInside) {
  std::string seg = "segment bytes";
  std::string good = "{\"format\": 1, \"kind\": \"rows\", \"channels\": [{\"name\": \"a\", \"type\": \"string\", "
                     "\"file\": \"c_a.seg\", \"sha256\": \"" + sha(seg) + "\"}]}";
  // The manifest last, the segment under a path that tries to leave the directory, an
  // earlier broken copy replaced by a later one, an entry the manifest does not name.
  std::string pkg = handMade({{"../../etc/c_a.seg", "stale"},
                              {"extra.txt", "x"},
                              {"/abs/dir/c_a.seg", seg},
                              {"sub/dir/", ""},
                              {"manifest.json", good}});
  // Unpack goes by base names: the two c_a.seg entries land on one file and the later one wins,
  // which is why the checksum matches although "stale" came first. "sub/dir/" loses its slash and
  // becomes an empty file "dir".
  std::string out = stage();
  ASSERT_OK_AND_ASSIGN(Manifest m, Unpack(pkg, out));
  EXPECT_EQ(m.Kind, "rows");
  EXPECT_EQ(ReadBytes(out + "/c_a.seg"), seg);
  EXPECT_EQ(ReadBytes(out + "/extra.txt"), "x");
  EXPECT_EQ(vorn::testing::FileSize(out + "/dir"), 0);  // trailing slashes dropped
  ASSERT_OK_AND_ASSIGN(auto listed, fsutil::ListDir(out));
  // The three are c_a.seg, extra.txt and dir. An entry the manifest does not name is kept, and the
  // manifest itself is not stored.
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(fsutil::PathExists(dir_.path() + "/../etc/c_a.seg"));
}

// The package does not even contain c_a.seg. Unpack has no digest to compare and lets it pass, so
// an attach depends on CheckFiles to refuse such a column.
TEST_F(BundleTest, FileWithoutChecksumPassesUnpackButNotCheckFiles) {
  std::string pkg = handMade({{"manifest.json",
                               "{\"format\": 1, \"kind\": \"rows\", \"channels\": [{\"name\": \"a\", \"type\": "
                               "\"string\", \"file\": \"c_a.seg\"}]}"}});
  ASSERT_OK_AND_ASSIGN(Manifest m, Unpack(pkg, stage()));
  EXPECT_EQ(CheckFiles(m).message(), "bundle: channel \"a\" has a file but no sha256");
}

TEST_F(BundleTest, CheckFilesWantsTheExactFileName) {
  struct Case {
    Channel c;
    std::string want;
  };
  // The digest "00" is enough here because CheckFiles only asks that one is present; comparing it
  // with the file's bytes is Unpack's part. An empty want means no error.
  std::vector<Case> cases = {
      {{"a", "string", "", ""}, ""},
      {{"a", "string", "c_a.seg", "00"}, ""},
      {{"a", "string", "c_b.seg", "00"}, "bundle: channel \"a\" names the file \"c_b.seg\", not \"c_a.seg\""},
      {{"a", "string", "x/c_a.seg", "00"}, "bundle: channel \"a\" names the file \"x/c_a.seg\", not \"c_a.seg\""},
      {{"a", "string", "c_a.seg", ""}, "bundle: channel \"a\" has a file but no sha256"},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Channels = {c.c};
    EXPECT_EQ(CheckFiles(m).message(), c.want) << c.c.File;
  }
}

// Every one-byte change of a small package either unpacks or is refused; none may crash or
// write outside its directory (this runs under the sanitizers in CI).
TEST_F(BundleTest, CorruptedPackagesRefuseWithoutCrashing) {
  // Keeps the segment small, since every attempt below writes and unpacks a whole package.
  WriteBytes(at("c1.seg"), std::string(700, 'a') + "tail");
  ASSERT_OK(Write(at("p.vpkg"), rowsManifest(), {{"name", at("c1.seg")}}));
  std::string good = ReadBytes(at("p.vpkg"));
  std::string tar = testing::Unzstd(good);
  int refused = 0, cases = 0;
  // Removes the staging directory after each attempt, so that the listing at the end shows only
  // what landed elsewhere.
  auto attempt = [&](const std::string& bytes) {
    std::string p = at("fuzz.vpkg");
    WriteBytes(p, bytes);
    std::string out = stage();
    refused += Unpack(p, out).has_value() ? 0 : 1;
    cases++;
    EXPECT_OK(fsutil::RemoveAll(out));
  };
  // These flips hit the compressed bytes, so many of them fail in decompression and get no
  // further; the second loop is there for the rest.
  for (size_t i = 0; i < good.size(); i += 3) {
    std::string bad = good;
    bad[i] ^= 0x20;
    attempt(bad);
  }
  // Flips inside the archive itself, recompressed, reach the tar reader and the checks.
  for (size_t i = 0; i < 2048 && i < tar.size(); i += 7) {
    std::string bad = tar;
    bad[i] ^= 0x41;
    attempt(testing::Zstd(bad));
  }
  // Not every flip must be refused: one in the zero padding behind an entry's content, for
  // instance, changes nothing that is checked. The bound still shows that corruption is noticed in
  // more than half of the attempts.
  EXPECT_GT(refused, cases / 2);
  ASSERT_OK_AND_ASSIGN(auto left, fsutil::ListDir(dir_.path()));
  // The test's own c1.seg ends in ".seg" and is allowed. A name with something after ".seg." would
  // be a leftover beside the staging directories.
  for (const auto& e : left) EXPECT_THAT(e.Name, ::testing::Not(HasSubstr(".seg.")));
}

}  // namespace
}  // namespace vorn::bundle

namespace vorn::bundle {
namespace {

// The content of all entries together is bounded, the manifest's excluded: a package that
// decompresses to more than the bound stops before it writes past it.
TEST_F(BundleTest, UnpackBoundsTheBytesItWrites) {
  std::string seg(5000, 's');
  std::string manifest = "{\"format\": 1, \"kind\": \"rows\", \"channels\": [{\"name\": \"a\", \"type\": \"string\", "
                         "\"file\": \"c_a.seg\", \"sha256\": \"" + sha(seg) + "\"}]}";
  std::string pkg = handMade({{"manifest.json", manifest}, {"c_a.seg", seg}, {"extra", std::string(3000, 'e')}});
  struct Case {
    int64_t bound;
    std::string want;  // empty: unpacks
  };
  // The two entries hold 5000 and 3000 bytes. A bound of 8000 is met exactly and passes, 7999 is
  // broken by "extra" after c_a.seg has fitted, and 4999 already by c_a.seg. The manifest's own
  // bytes do not count, or 8000 would fail too.
  const Case cases[] = {
      {8000, ""},
      {7999, "bundle: the package unpacks past 7999 bytes — refused"},
      {4999, "bundle: the package unpacks past 4999 bytes — refused"},
  };
  for (const Case& c : cases) {
    std::string out = stage();
    auto r = Unpack(pkg, out, c.bound);
    if (c.want.empty()) {
      EXPECT_OK(r) << c.bound;
    } else {
      EXPECT_EQ(r.has_value() ? "" : r.error().message(), c.want) << c.bound;
      // A refused package leaves what was written so far, so the files are still there to measure.
      // None may be larger than the bound, which shows that the check comes before the write.
      for (const auto& e : fsutil::ListDir(out).value_or(std::vector<fsutil::DirEntry>{})) {
        EXPECT_LE(vorn::testing::FileSize(out + "/" + e.Name), c.bound) << e.Name;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::bundle
