// fsutil: replacement protocol and its failure paths, directory and tree syncs (through a
// fault hook that records or fails fsyncs), whole-file reads and JSON state files.
#include "fsutil/fsutil.h"
#include "testing/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace vorn::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    synced.clear();
    failErrno = 0;
  }
  void TearDown() override {
    SetFaultHook(nullptr);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& p) {
    auto r = ReadFile(p);
    return r.has_value() ? *r : "<" + r.error().message() + ">";
  }
  static void put(const std::string& p, const std::string& data) {
    ASSERT_OK(WriteFileSync(p, data, 0644));
  }

  // The fault hook of these tests: records the resolved path of every fsync; fails it with
  // failErrno when set (only for paths ending in failOn, when that is set).
  static inline std::vector<std::string> synced;
  static inline int failErrno = 0;
  static inline std::string failOn;
  static Fault recordFsync(Op op, std::string_view path) {
    if (op != Op::Fsync) return Fault{};
    std::error_code ec;
    std::string p = fs::canonical(std::string(path), ec).string();
    if (ec) p = "?";
    if (failErrno != 0 && (failOn.empty() || p.ends_with(failOn))) return Fault::Sys(failErrno);
    synced.push_back(p);
    return Fault{};
  }

  vorn::testing::TempDir tmp_{"fsutil_test"};
  std::string dir_;
};

TEST_F(FsutilTest, WriteFileSyncReplacesWholeFile) {
  const std::string p = path("state");
  put(p, "first version, rather long");
  EXPECT_EQ(slurp(p), "first version, rather long");
  put(p, "second");
  EXPECT_EQ(slurp(p), "second");
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  // A temporary file left by a crash is overwritten, not appended to.
  {
    std::string junk(10000, 'j');
    int fd = ::open((p + ".tmp").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
    ::close(fd);
  }
  put(p, "third");
  EXPECT_EQ(slurp(p), "third");
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  // The mode applies to a new file (less the umask); binary data survives.
  const std::string bin = path("bin");
  std::string data;
  for (int i = 0; i < 300000; i++) data.push_back(char(i * 7));
  mode_t old = ::umask(022);
  ASSERT_OK(WriteFileSync(bin, data, 0640));
  ::umask(old);
  EXPECT_EQ(slurp(bin), data);
  EXPECT_EQ(fs::status(bin).permissions(), fs::perms(0640));

  // The file and then its directory were fsynced.
  SetFaultHook(recordFsync);
  put(p, "fourth");
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0], fs::canonical(dir_).string() + "/state.tmp");
  EXPECT_EQ(synced[1], fs::canonical(dir_).string());
}

TEST_F(FsutilTest, WriteFileSyncFailures) {
  // A directory that does not exist: the open error, nothing created.
  Error err = WriteFileSync(path("missing/state"), "x", 0644);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(fs::exists(path("missing")));

  // A failed fsync of the temporary file: error, tmp removed, old contents kept.
  const std::string p = path("state");
  put(p, "old");
  SetFaultHook(recordFsync);
  failErrno = EIO;
  failOn = "state.tmp";
  err = WriteFileSync(p, "new", 0644);
  EXPECT_EQ(err.Errno(), EIO);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_EQ(slurp(p), "old");

  // A failed directory fsync is reported after the rename: the new contents are in place.
  failOn = fs::canonical(dir_).string();
  err = WriteFileSync(p, "new", 0644);
  EXPECT_EQ(err.Errno(), EIO);
  EXPECT_EQ(slurp(p), "new");
  failErrno = 0;
  failOn.clear();

  // A failed rename (the target is a non-empty directory): tmp removed, target untouched.
  fs::create_directories(path("busy/inner"));
  err = WriteFileSync(path("busy"), "x", 0644);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(fs::exists(path("busy.tmp")));
  EXPECT_TRUE(fs::is_directory(path("busy/inner")));
}

// A writer killed at an arbitrary moment leaves one whole version under the name.
TEST_F(FsutilTest, KilledWriterLeavesWholeVersion) {
  const std::string p = path("state");
  const std::string versions[] = {std::string(200000, 'a'), std::string(150000, 'b'),
                                  std::string(250000, 'c')};
  put(p, versions[0]);
  for (int round = 0; round < 20; round++) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; i++) (void)WriteFileSync(p, versions[1 + i % 2], 0644);
    }
    ::usleep(useconds_t(500 + round * 300));
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    std::string got = slurp(p);
    EXPECT_TRUE(got == versions[0] || got == versions[1] || got == versions[2])
        << "round " << round << ": " << got.size() << " bytes";
  }
}

TEST_F(FsutilTest, SyncDir) {
  EXPECT_OK(SyncDir(dir_));
  EXPECT_TRUE(IsNotExist(SyncDir(path("nope"))));
  SetFaultHook(recordFsync);
  // File systems that cannot fsync directories are not an error; real faults are.
  for (int e : {EINVAL, EOPNOTSUPP, EBADF}) {
    failErrno = e;
    EXPECT_OK(SyncDir(dir_)) << e;
  }
  failErrno = EIO;
  EXPECT_EQ(SyncDir(dir_).Errno(), EIO);
}

TEST_F(FsutilTest, SyncTreeOrderSkipsLinks) {
  const std::string root = path("root");
  fs::create_directories(root + "/b");
  fs::create_directories(root + "/c");
  put(root + "/a.txt", "a");
  put(root + "/c/d.txt", "d");
  put(path("outside.txt"), "o");
  fs::create_symlink(path("outside.txt"), root + "/link");
  fs::create_symlink(root + "/c", root + "/dirlink");
  ::mkfifo((root + "/fifo").c_str(), 0600);

  SetFaultHook(recordFsync);
  ASSERT_OK(SyncTree(root));
  const std::string r = fs::canonical(root).string();
  // Files as the walk meets them, in lexical order, then directories deepest-last-first.
  EXPECT_EQ(synced, (std::vector<std::string>{r + "/a.txt", r + "/c/d.txt", r + "/c", r + "/b", r}));

  // An fsync error stops the walk before any directory is synced.
  synced.clear();
  failErrno = EIO;
  failOn = "a.txt";
  EXPECT_EQ(SyncTree(root).Errno(), EIO);
  EXPECT_TRUE(synced.empty());
  failErrno = 0;
  EXPECT_TRUE(IsNotExist(SyncTree(path("absent"))));
}

TEST_F(FsutilTest, ReadFile) {
  EXPECT_TRUE(IsNotExist(ReadFile(path("none")).error()));
  EXPECT_FALSE(IsNotExist(Error::New("other")));
  put(path("empty"), "");
  EXPECT_EQ(slurp(path("empty")), "");
  std::string big(200000, 'q');
  put(path("big"), big);
  EXPECT_EQ(slurp(path("big")), big);
  EXPECT_FALSE(ReadFile(dir_).has_value());  // a directory cannot be read
}

struct Channel {
  std::string name;
  int64_t id = 0;
  bool operator==(const Channel&) const = default;
};
struct State {
  std::string title;
  uint64_t next_id = 0;
  double ratio = 0;
  bool strict = false;
  std::vector<Channel> channels;
  std::map<std::string, int64_t> counters;
  bool operator==(const State&) const = default;
};

void ToJSON(JSONWriter& w, const State& s) {
  w.BeginObject();
  w.Key("title");
  w.String(s.title);
  w.Key("next_id");
  w.Uint(s.next_id);
  w.Key("ratio");
  w.Double(s.ratio);
  w.Key("strict");
  w.Bool(s.strict);
  w.Key("channels");
  w.BeginArray();
  for (const Channel& c : s.channels) {
    w.BeginObject();
    w.Key("name");
    w.String(c.name);
    w.Key("id");
    w.Int(c.id);
    w.EndObject();
  }
  w.EndArray();
  w.Key("counters");
  w.BeginObject();
  for (const auto& [k, v] : s.counters) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.EndObject();
}

// Decodes without letting nlohmann throw: every field is type-checked first.
Error FromJSON(const nlohmann::json& j, State& s) {
  auto bad = Error::New("state: malformed");
  if (!j.is_object()) return bad;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  s = State{};
  const nlohmann::json *title = field("title"), *next = field("next_id"), *ratio = field("ratio"),
                       *strict = field("strict"), *channels = field("channels"),
                       *counters = field("counters");
  if (!title || !title->is_string() || !next || !next->is_number_unsigned() || !ratio ||
      !ratio->is_number() || !strict || !strict->is_boolean() || !channels ||
      !channels->is_array() || !counters || !counters->is_object())
    return bad;
  s.title = title->get<std::string>();
  s.next_id = next->get<uint64_t>();
  s.ratio = ratio->get<double>();
  s.strict = strict->get<bool>();
  for (const nlohmann::json& c : *channels) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("id") ||
        !c["id"].is_number_integer())
      return bad;
    s.channels.push_back({c["name"].get<std::string>(), c["id"].get<int64_t>()});
  }
  for (auto it = counters->begin(); it != counters->end(); ++it) {
    if (!it.value().is_number_integer()) return bad;
    s.counters[it.key()] = it.value().get<int64_t>();
  }
  return Error();
}

TEST_F(FsutilTest, SaveAndLoadJSON) {
  State s{"a<b>&c", 7, 0.25, true, {{"temp", 64}, {"hum", 128}}, {{"z", 1}, {"a", -2}}};
  const std::string p = path("state.json");
  ASSERT_OK(SaveJSON(p, s, 0644));
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"title\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"next_id\": 7,\n"
            "  \"ratio\": 0.25,\n"
            "  \"strict\": true,\n"
            "  \"channels\": [\n"
            "    {\n"
            "      \"name\": \"temp\",\n"
            "      \"id\": 64\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"hum\",\n"
            "      \"id\": 128\n"
            "    }\n"
            "  ],\n"
            "  \"counters\": {\n"
            "    \"a\": -2,\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  State back;
  ASSERT_OK(LoadJSON(p, back));
  EXPECT_EQ(back, s);

  // A missing file is recognisably not-exist; a damaged one names the file.
  Error err = LoadJSON(path("absent.json"), back);
  EXPECT_TRUE(IsNotExist(err));
  put(p, "{\"title\": ");
  err = LoadJSON(p, back);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(IsNotExist(err));
  EXPECT_NE(err.message().find(p), std::string::npos) << err.message();
  EXPECT_FALSE(ParseJSON("\"\xff\"", "bad utf8").has_value());
}

// A parse error names the position and kind, never the bytes the parser last read.
TEST_F(FsutilTest, ParseJSONErrorsQuoteNoInput) {
  const std::string texts[] = {
      R"({"user": "u", "password": "Hunter2-Secret)",
      R"({"user": "u", "password": Hunter2-Secret})",
      R"({"password": "Hunter2-Secret" "x": 1})",
      R"(["Hunter2-Secret",])",
  };
  for (const std::string& t : texts) {
    auto doc = ParseJSON(t, "state.json");
    ASSERT_FALSE(doc.has_value()) << t;
    const std::string msg = doc.error().message();
    EXPECT_TRUE(msg.starts_with("state.json: invalid JSON: parse error at line 1, column ")) << msg;
    EXPECT_EQ(msg.find("Hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
  }
}

// A value JSON cannot hold fails the save before any file is touched: the old state stays.
TEST_F(FsutilTest, SaveJSONEncodingErrorTouchesNoFile) {
  const std::string p = path("state.json");
  State good{"ok", 1, 0.5, false, {}, {}};
  ASSERT_OK(SaveJSON(p, good, 0644));
  const std::string before = slurp(p);
  for (double bad : {std::nan(""), double(INFINITY)}) {
    State s = good;
    s.ratio = bad;
    Error err = SaveJSON(p, s, 0644);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind("json: unsupported value: ", 0), 0u) << err.message();
    EXPECT_EQ(slurp(p), before);
    EXPECT_FALSE(fs::exists(p + ".tmp"));
  }
  Error err = SaveJSON(path("new.json"), State{"x", 0, -INFINITY, false, {}, {}}, 0644);
  EXPECT_EQ(err.message(), "json: unsupported value: -Inf");
  EXPECT_FALSE(fs::exists(path("new.json")));
}

}  // namespace
}  // namespace vorn::fsutil
