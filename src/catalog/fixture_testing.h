// Test support of the catalog package: a temporary database directory per test, file
// helpers, failing or slow saves, and column requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "catalog/catalog.h"
#include "catalog/catalog_testing.h"
#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::catalog {

class CatalogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = tmp_.File("catalog.json");
  }

  std::shared_ptr<Catalog> open() {
    auto c = Catalog::Load(path_);
    EXPECT_OK(c);
    return c.has_value() ? *c : nullptr;
  }
  // The file's bytes, or "<missing>".
  std::string file() const {
    auto r = fsutil::ReadFile(path_);
    return r.has_value() ? *r : "<missing>";
  }
  void writeFile(const std::string& text) { ASSERT_OK(fsutil::WriteFileSync(path_, text, 0644)); }

  vorn::testing::TempDir tmp_{"catalog_test"};
  std::string dir_;
  std::string path_;
};

// While alive, every crash-safe write of the file at path first runs fn (through fsutil's
// fault hook, where the write opens its temporary file): fn may delay the write, or fail it
// with an error, which the write then returns as it is without touching any file.
class BeforeSave {
 public:
  BeforeSave(const std::string& path, std::function<Error()> fn)
      : tmp_(path + ".tmp"),
        fn_(std::move(fn)),
        hook_([this](fsutil::Op op, std::string_view p) {
          if (op != fsutil::Op::Open || p != tmp_) return fsutil::Fault{};
          Error err = fn_();
          return err.ok() ? fsutil::Fault{} : fsutil::Fault::With(std::move(err));
        }) {}

 private:
  const std::string tmp_;
  const std::function<Error()> fn_;
  fsutil::ScopedFaultHook hook_;  // last: removed before the rest goes
};

inline ChannelSpec column(std::string name, record::Kind kind = record::KindF64) {
  ChannelSpec s;
  s.Name = std::move(name);
  s.Kind = kind;
  return s;
}
inline ChannelSpec floatCol(std::string name) { return column(std::move(name)); }
inline ChannelSpec textCol(std::string name) { return column(std::move(name), record::KindString); }
inline ChannelSpec intCol(std::string name, bool hidden = false) {
  ChannelSpec s = column(std::move(name), record::KindI64);
  s.Int = true;
  s.Hidden = hidden;
  return s;
}
inline ChannelSpec boolCol(std::string name, bool hidden = false) {
  ChannelSpec s = column(std::move(name));
  s.Bool = true;
  s.Hidden = hidden;
  return s;
}

inline std::string testdata(const std::string& name) {
  auto r = fsutil::ReadFile(std::string(CATALOG_TESTDATA) + "/" + name);
  EXPECT_OK(r) << name;
  return r.has_value() ? *r : "";
}

}  // namespace vorn::catalog
