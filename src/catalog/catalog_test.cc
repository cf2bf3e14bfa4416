// catalog.json and the lookups: golden files built by the operations and round-tripped byte
// for byte, loading edge cases, copies that share nothing, and the store's view of a table.
#include <gtest/gtest.h>

#include <functional>

#include "catalog/fixture_testing.h"

namespace vorn::catalog {
namespace {

using CatalogFileTest = CatalogDirTest;

// The switch sets just Sync. RetentionDays and EntityUUID are fixed at non-default values so that
// a golden file built from this spec shows how they are written.
TableSpec tsSpec(bool sync) {
  TableSpec s;
  s.RetentionDays = 30;
  s.EntityUUID = true;
  s.Sync = sync;
  return s;
}

// Each golden file is what a sequence of operations saves, and loads back to the same bytes.
struct golden {
  const char* file;
  // A plain function pointer suffices because the lambdas below capture nothing. It returns void
  // because a gtest fatal assertion needs that, and such an assertion ends just the build step, so
  // the byte comparison in the caller still runs.
  void (*build)(Catalog& c);
};

const golden kGoldens[] = {
    {"ts_fresh.json",
     [](Catalog& c) {
       // The columns differ in kind and in flags (Fill with StalenessMs, Calculated, Geo,
       // Indexed), so this one file pins how those fields are written next to each other.
       ChannelSpec temp = floatCol("temp");
       temp.Fill = engine::FillHold;
       temp.StalenessMs = 5000;
       ChannelSpec count = intCol("count");
       count.Calculated = true;
       ChannelSpec pos = column("pos", record::KindI64);
       pos.Geo = true;
       ChannelSpec label = textCol("label");
       label.Indexed = true;
       ASSERT_OK(c.CreateTableSpec("sensors", tsSpec(true),
                                     {temp, boolCol("ok"), count, pos, label, intCol("v_seq", true)}));
       // A table with no columns sits beside a full one. It sorts before "sensors", so the round
       // trip below takes this table as Tables().front() and changes it.
       ASSERT_OK(c.CreateTable("empty", false, 0, {}));
     }},
    {"rows_rev_deleted.json",
     [](Catalog& c) {
       TableSpec s;
       s.Rows = true;
       s.Uniques = {{"users_email_key", {"email"}, true}, {"users_name_avatar_key", {"name", "avatar"}, false}};
       ASSERT_OK(c.CreateTableSpec("users", s,
                                     {textCol("email"), textCol("name"), column("avatar", record::KindBytes),
                                      intCol("v_rev", true), boolCol("v_deleted", true)}));
       ASSERT_OK(c.SetVacuumRev("users", 42));
     }},
    {"kv_ttl.json",
     [](Catalog& c) {
       TableSpec s;
       s.KV = true;
       s.TTLMs = 3600000;
       s.Flexible = true;
       ASSERT_OK(c.CreateTableSpec("sessions", s, {textCol("value")}));
       // The caller reads the file straight after build, with no Flush, so this column must
       // already be saved when EnsureChannel returns.
       ASSERT_OK(c.EnsureChannel("sessions", intCol("hits")));
     }},
    {"attached.json",
     [](Catalog& c) {
       TableSpec s;
       s.Rows = true;
       ASSERT_OK(c.CreateTableSpec("archive", s, {textCol("doc")}));
       // Names are attached out of order, with mixed case and a '<', so the golden bytes depend on
       // key order and on how that character is written. Bytewise the order is Beta, alpha, x<y,
       // zeta. The same starting number is passed for each package.
       for (const char* pkg : {"zeta", "alpha", "Beta", "x<y"}) {
         ASSERT_OK(c.AttachPartition("archive", pkg, 1000000));
       }
     }},
};

TEST_F(CatalogFileTest, OperationsWriteTheGoldenFilesAndLoadSaveRoundTripsThem) {
  for (const golden& g : kGoldens) {
    SCOPED_TRACE(g.file);
    // Without this, open() would load the tables left by the previous golden, and the file would
    // hold both sets.
    std::filesystem::remove(path_);
    auto c = open();
    g.build(*c);
    const std::string want = testdata(g.file);
    EXPECT_EQ(file(), want);

    // Load the golden file and save it through both paths: a strict no-op-free change and
    // back, and a generation save.
    writeFile(want);
    auto loaded = open();
    const std::string name = loaded->Tables().front().Name;
    // The argument is read from the catalog again for the second call, so the pair flips the flag
    // and restores it: true becomes false, then true. Two real changes force two saves, and the
    // bytes must come back as they were.
    ASSERT_OK(loaded->SetFlexible(name, !loaded->Tables().front().Flexible));
    ASSERT_OK(loaded->SetFlexible(name, !loaded->Tables().front().Flexible));
    EXPECT_EQ(file(), want);
    // Load refuses "{}" (see LoadRefusesValuesWithoutTheCatalogShape), so the reopen below can
    // succeed only if the saves replaced the whole file from memory.
    writeFile("{}");
    ASSERT_OK(loaded->EnsureChannel(name, floatCol("extra")));
    ASSERT_OK(loaded->DropChannel(name, "extra"));
    auto reloaded = open();
    // Tables are compared here instead of bytes, because adding and dropping a column may leave a
    // trace in the file: a table created with "channels": null ends with "channels": [].
    EXPECT_EQ(loaded->Tables(), reloaded->Tables());
  }
}

TEST_F(CatalogFileTest, MissingFileIsEmptyAndFirstTableGetsIDOne) {
  auto c = open();
  EXPECT_TRUE(c->Tables().empty());
  EXPECT_OK(c->Flush());
  EXPECT_EQ(file(), "<missing>");  // nothing unsaved: nothing written
  auto t = c->CreateTable("a", false, 0, {});
  ASSERT_OK(t);
  EXPECT_EQ(t->ID, 1u);
  // A table that has not had a column is written with null. The add and drop that follow turn it
  // into an empty array, and that difference has to survive a reload.
  EXPECT_EQ(file(),
            "{\n  \"tables\": [\n    {\n      \"id\": 1,\n      \"name\": \"a\",\n      \"channels\": null\n    }\n"
            "  ],\n  \"next_table_id\": 2\n}");
  ASSERT_OK(c->AddChannel("a", floatCol("x")));
  ASSERT_OK(c->DropChannel("a", "x"));
  EXPECT_NE(file().find("\"channels\": []"), std::string::npos);
  auto back = open();
  EXPECT_EQ(back->TableByName("a")->Channels.size(), 0u);
  // Loading alone does not show what would be written, so a change is made to force a save from
  // the reloaded state.
  ASSERT_OK(back->SetFlexible("a", true));
  EXPECT_NE(file().find("\"channels\": []"), std::string::npos);  // [] stays []
}

// Dropping the last table leaves an empty "tables" array; next_table_id stays.
TEST_F(CatalogFileTest, LastTableDroppedLeavesEmptyTablesArray) {
  auto c = open();
  ASSERT_OK(c->CreateTable("a", false, 0, {}));
  ASSERT_OK(c->DropTable("a"));
  EXPECT_EQ(file(), "{\n  \"tables\": [],\n  \"next_table_id\": 2\n}");
  auto back = open();
  EXPECT_TRUE(back->Tables().empty());
  // Id 1 belonged to the dropped table and is not handed out again, even after a reload. With no
  // tables left to derive it from, the saved next_table_id of 2 is what carries this.
  EXPECT_EQ(back->CreateTable("b", false, 0, {})->ID, 2u);
}

TEST_F(CatalogFileTest, LoadCanonicalisesAliasWords) {
  // The input mixes alias type words, an empty and a null fill, an omitted fill and an unknown
  // key, all of which must load. The highest table id is 7 but next_table_id is 9, so a value
  // recomputed from the tables (8) would show up in the last check.
  writeFile(R"({"tables":[{"id":7,"name":"t","unknown_key":[1,2],"channels":[
      {"id":1,"name":"a","type":"int","fill":""},
      {"id":2,"name":"b","type":"f64"},
      {"id":3,"name":"c","type":"geo","fill":"hold"},
      {"id":4,"name":"d","type":"bool","fill":null}]}],"next_table_id":9})");
  auto c = open();
  auto t = c->TableByName("t");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->Channels.size(), 4u);
  EXPECT_EQ(t->Channels[0].Kind, record::KindI64);
  EXPECT_TRUE(t->Channels[0].Int);
  EXPECT_EQ(t->Channels[0].KindStr, "int64");
  EXPECT_EQ(t->Channels[0].FillStr, "none");
  EXPECT_EQ(t->Channels[1].KindStr, "float64");
  EXPECT_TRUE(t->Channels[2].Geo);
  // "geo" is not a storage kind of its own: it loads as a 64-bit integer column with the Geo flag
  // set, just as "int" loads as the same kind with Int set.
  EXPECT_EQ(t->Channels[2].Kind, record::KindI64);
  EXPECT_EQ(t->Channels[2].Fill, engine::FillHold);
  EXPECT_TRUE(t->Channels[3].Bool);
  // The canonical words reach the file through a save, so an unrelated flag is changed to cause
  // one.
  ASSERT_OK(c->SetFlexible("t", true));
  const std::string saved = file();
  EXPECT_NE(saved.find("\"type\": \"int64\",\n          \"fill\": \"none\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"type\": \"float64\""), std::string::npos);
  EXPECT_EQ(saved.find("\"f64\""), std::string::npos);
  EXPECT_NE(saved.find("\"next_table_id\": 9"), std::string::npos);
}

// Bad words in type or fill have exact messages, and a missing type reads as the empty word. For
// broken syntax, wrong JSON types and ids outside 32 bits only the prefix is pinned. 4294967296 is
// 2^32, one above the largest uint32_t, so a silent wrap would turn it into id 0.
TEST_F(CatalogFileTest, LoadFailures) {
  struct tc {
    const char* text;
    const char* want;  // whole message, or a prefix when it ends in '*'
  } cases[] = {
      {R"({"tables":[{"id":1,"name":"t","channels":[{"id":1,"name":"a","type":"float"}]}]})",
       "catalog: unknown type \"float\""},
      {R"({"tables":[{"id":1,"name":"t","channels":[{"id":1,"name":"a","fill":"hold"}]}]})",
       "catalog: unknown type \"\""},
      {R"({"tables":[{"id":1,"name":"t","channels":[{"id":1,"name":"a","type":"bool","fill":"linear"}]}]})",
       "catalog: unknown fill \"linear\""},
      {R"({"tables":[{"id":1,"name":"t","channels":[)", "catalog: *"},
      {R"({"tables":[{"id":-1,"name":"t"}]})", "catalog: *"},
      {R"({"tables":[{"id":4294967296,"name":"t"}]})", "catalog: *"},
      {R"({"tables":[{"id":1,"name":7}]})", "catalog: *"},
      {R"({"tables":{}})", "catalog: *"},
      {R"([1])", "catalog: *"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(c.text);
    auto r = Catalog::Load(path_);
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    if (want.back() == '*') {
      // rfind with position 0 can match only at the start, which makes this a prefix test:
      // "catalog: *" loses its star and the message must begin with "catalog: ".
      EXPECT_EQ(r.error().message().rfind(want.substr(0, want.size() - 1), 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // An unreadable file (a directory) fails with the read error itself.
  std::filesystem::remove(path_);
  // The regular file has to be removed first, since a directory cannot be created over it. A
  // nonzero Errno() tells this read failure apart from a parse error.
  std::filesystem::create_directory(path_);
  auto r = Catalog::Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Errno(), 0);
}

// Valid JSON without the catalog's shape is not an empty catalog: loading it as one would let
// the next fold discard every table's unmerged rows. The error names the file.
TEST_F(CatalogFileTest, LoadRefusesValuesWithoutTheCatalogShape) {
  struct tc {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"{}", "no \"tables\""},
      {R"({"next_table_id":3})", "no \"tables\""},
      {R"({"tables":null})", "\"tables\" as null"},
      {"7", "number 7"},
      {R"("tables")", "string"},
      {"[]", "array"},
      {"true", "bool"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(c.text);
    auto r = Catalog::Load(path_);
    ASSERT_FALSE(r.has_value());
    // The full text is compared, including the path and a description of what was found, so each
    // way of missing the shape is reported distinctly.
    EXPECT_EQ(r.error().message(),
              "catalog: " + path_ + ": not a catalog file (want an object with a \"tables\" array, found " +
                  c.found + ")");
    EXPECT_EQ(file(), c.text) << "the file is left alone";
  }
  // The smallest catalog file there is.
  writeFile(R"({"tables":[]})");
  // An explicit empty array is what separates a real empty catalog from the refused "{}".
  // next_table_id may be absent.
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Tables().empty());
}

// Names that are not valid UTF-8 would come back altered after a reload: refused where they
// are created, with nothing changed. Valid names of any script survive the file.
TEST_F(CatalogFileTest, NamesMustBeValidUTF8) {
  auto c = open();
  // Byte 0xff cannot occur in UTF-8 at all. In the column name, 0xc3 opens a two-byte sequence and
  // needs a byte from 0x80 to 0xbf next, but '(' is 0x28. The expected messages show the bad bytes
  // as \x escapes, which keeps the messages themselves printable.
  const std::string bad = "t\xff";
  const std::string badCol = "c\xc3(";
  ASSERT_OK(c->CreateTable("good", false, 0, {floatCol("x")}));
  const std::string before = file();

  auto t = c->CreateTable(bad, false, 0, {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "catalog: table name \"t\\xff\" is not valid UTF-8");
  auto col = c->CreateTable("other", false, 0, {floatCol(badCol)});
  ASSERT_FALSE(col.has_value());
  EXPECT_EQ(col.error().message(), "catalog: column name \"c\\xc3(\" is not valid UTF-8");
  // The table's own name was valid, so this checks that a bad column refuses the whole creation
  // and does not leave a table without it.
  EXPECT_FALSE(c->TableByName("other").has_value());

  // The operations return either a Result or a bare Error. Turning a Result into its Error, empty
  // on success, lets one table hold them all, and an operation that wrongly succeeds then fails
  // the message comparison.
  auto errOf = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  struct op {
    const char* name;
    std::function<Error()> run;
  } ops[] = {
      {"AddChannel", [&] { return errOf(c->AddChannel("good", floatCol(badCol))); }},
      {"EnsureChannel", [&] { return errOf(c->EnsureChannel("good", floatCol(badCol))); }},
      {"EnsureChannelRelaxed",
       [&] { return errOf(c->EnsureChannelRelaxed("good", floatCol(badCol))); }},
      {"RenameChannel", [&] { return c->RenameChannel("good", "x", badCol); }},
  };
  for (const op& o : ops) {
    SCOPED_TRACE(o.name);
    Error err = o.run();
    EXPECT_EQ(err.message(), "catalog: column name \"c\\xc3(\" is not valid UTF-8");
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(c->TableByName("good")->Channels.size(), 1u);

  // The names need two-, three- and four-byte UTF-8 sequences, so each multi-byte length passes
  // through the file and back.
  for (const char* name : {"température", "温度", "😀"}) {
    ASSERT_OK(c->CreateTable(name, false, 0, {floatCol(std::string(name) + "_v")})) << name;
  }
  auto back = open();
  for (const char* name : {"température", "温度", "😀"}) {
    auto got = back->TableByName(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->Channels.at(0).Name, std::string(name) + "_v");
  }
}

TEST_F(CatalogFileTest, TablesSortedBytewiseAndCopiesShareNothing) {
  auto c = open();
  for (const char* n : {"b", "a", "B", "_"}) ASSERT_OK(c->CreateTable(n, false, 0, {floatCol("x")}));
  std::vector<std::string> names;
  for (const Table& t : c->Tables()) names.push_back(t.Name);
  // Byte values decide the order: 'B' is 0x42, '_' 0x5f, 'a' 0x61 and 'b' 0x62. A case-insensitive
  // or locale sort would give another result.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b"}));

  TableSpec rows;
  rows.Rows = true;
  rows.Uniques = {{"u", {"k"}, false}};
  ASSERT_OK(c->CreateTableSpec("r", rows, {textCol("k")}));
  ASSERT_OK(c->AttachPartition("r", "p1", 1000000));
  // Independence is checked both ways: edits to the copy must not reach the catalog, and the later
  // attach of "p2" must not reach the copy. The edits touch a vector element, a map and a nested
  // vector, where shared storage would show.
  Table copy = *c->TableByName("r");
  copy.Channels[0].Name = "changed";
  copy.Attached["mine"] = 5;
  copy.Uniques[0].Columns.push_back("x");
  ASSERT_OK(c->AttachPartition("r", "p2", 1000000));
  Table now = *c->TableByName("r");
  EXPECT_EQ(now.Channels[0].Name, "k");
  // Both attaches passed 1000000; "p1" got that number and "p2" the next one, 1000001.
  EXPECT_EQ(now.Attached, (std::map<std::string, int64_t>{{"p1", 1000000}, {"p2", 1000001}}));
  EXPECT_EQ(now.Uniques[0].Columns, std::vector<std::string>{"k"});
  EXPECT_FALSE(copy.Attached.contains("p2"));
  EXPECT_EQ(now.Channel("k")->ID, 1u);
  EXPECT_FALSE(now.Channel("K").has_value());
  EXPECT_EQ(now.ColumnInUnique("k"), "u");
  EXPECT_FALSE(now.ColumnInUnique("x").has_value());
  EXPECT_FALSE(c->TableByName("R").has_value());
}

template <class T>
Error errOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

// The shared snapshot: the same object while nothing changes; after any kind of change a new
// one equal to TableByName's copy, while the one taken before keeps what it had.
TEST_F(CatalogFileTest, SharedSnapshotFollowsEveryChange) {
  auto c = open();
  TableSpec rows;
  rows.Rows = true;
  ASSERT_OK(c->CreateTableSpec("r", rows, {textCol("k"), intCol("n")}));
  ASSERT_OK(c->CreateTable("ts", false, 0, {floatCol("v")}));
  EXPECT_EQ(c->TableRef("missing"), nullptr);
  struct change {
    const char* name;
    const char* table;
    std::function<Error(Catalog&)> run;
  };
  // The entries run in order on one catalog and build on each other: the rename needs "w" from the
  // first entry, the drop needs "z" from the second, and the detach needs "p1" from the attach.
  // Each must alter its table's value, as retention going from 0 to 3 does, or the inequality
  // check in the loop fails.
  const change changes[] = {
      {"add column", "ts", [](Catalog& k) { return errOf(k.AddChannel("ts", textCol("w"))); }},
      {"ensure column", "ts", [](Catalog& k) { return errOf(k.EnsureChannel("ts", intCol("z"))); }},
      {"alter column", "ts",
       [](Catalog& k) {
         return errOf(k.AlterChannel("ts", "v", engine::FillHold, 100, std::nullopt, std::nullopt));
       }},
      {"rename column", "ts", [](Catalog& k) { return k.RenameChannel("ts", "w", "w2"); }},
      {"drop column", "ts", [](Catalog& k) { return errOf(k.DropChannel("ts", "z")); }},
      {"retention", "ts", [](Catalog& k) { return k.SetRetention("ts", 3); }},
      {"flexible", "ts", [](Catalog& k) { return k.SetFlexible("ts", true); }},
      {"sync", "ts", [](Catalog& k) { return errOf(k.SetSync("ts", true)); }},
      {"sync epoch", "ts", [](Catalog& k) { return k.BumpSyncEpoch("ts"); }},
      {"sync floor", "ts", [](Catalog& k) { return k.RaiseSyncSeqFloor("ts", 77); }},
      {"vacuum horizon", "r", [](Catalog& k) { return k.SetVacuumRev("r", 9); }},
      {"unique", "r", [](Catalog& k) { return k.AddUnique("r", UniqueSpec{"r_k_key", {"k"}, true}); }},
      {"attach", "r", [](Catalog& k) { return errOf(k.AttachPartition("r", "p1", 1000000)); }},
      {"detach", "r", [](Catalog& k) { return errOf(k.DetachPartition("r", "p1")); }},
  };
  for (const change& ch : changes) {
    SCOPED_TRACE(ch.name);
    std::shared_ptr<const Table> before = c->TableRef(ch.table);
    ASSERT_NE(before, nullptr);
    // A deep copy of the contents, needed because the pointer alone could not reveal an edit made
    // in place: before would then follow the change and still equal itself.
    const Table kept = *before;
    EXPECT_EQ(c->TableRef(ch.table), before);  // unchanged: the same object, no copy
    ASSERT_OK(ch.run(*c));
    std::shared_ptr<const Table> after = c->TableRef(ch.table);
    ASSERT_NE(after, nullptr);
    // This compares contents, unlike the pointer comparison above, so a new object with the old
    // values would not pass.
    EXPECT_NE(*after, kept);
    EXPECT_EQ(*after, *c->TableByName(ch.table));
    EXPECT_EQ(*before, kept);
  }
  // Holding the pointer keeps the old definition alive through the drop. Creating "r" again with
  // other columns then checks that the name does not lead back to the old snapshot.
  std::shared_ptr<const Table> dropped = c->TableRef("r");
  ASSERT_OK(c->DropTable("r"));
  EXPECT_EQ(c->TableRef("r"), nullptr);
  EXPECT_EQ(dropped->Name, "r");
  ASSERT_OK(c->CreateTable("r", false, 0, {floatCol("q")}));
  ASSERT_NE(c->TableRef("r"), nullptr);
  EXPECT_EQ(*c->TableRef("r"), *c->TableByName("r"));
}

// The store's view: every column (hidden ones included) with the fields the store uses; a
// definition taken earlier never changes; unknown ids are null.
TEST_F(CatalogFileTest, StoreViewFollowsCommittedChanges) {
  auto c = open();
  TableSpec rows;
  rows.Rows = true;
  ChannelSpec name = textCol("name");
  name.Indexed = true;
  ASSERT_OK(c->CreateTableSpec("r", rows, {name, intCol("v_rev", true)}));
  ASSERT_OK(c->CreateTable("ts", false, 7, {floatCol("v")}));
  EXPECT_EQ(c->Table(99), nullptr);
  EXPECT_EQ(c->Table(0), nullptr);

  auto r = c->Table(1);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Mutable);
  ASSERT_EQ(r->Channels.size(), 2u);
  // Ids are looked up by value because they are not consecutive: the first column has id 1 and the
  // second 65, a gap of 64. The hidden column must be present here as well.
  EXPECT_EQ(r->Channels.at(65).Kind, record::KindI64);
  EXPECT_TRUE(r->Channels.at(1).Indexed);
  EXPECT_EQ(r->Channels.at(1).Kind, record::KindString);

  auto ts = c->Table(2);
  ASSERT_NE(ts, nullptr);
  EXPECT_FALSE(ts->Mutable);
  EXPECT_EQ(ts->RetentionDays, 7);

  // Three separate changes are made before the view is taken again, so ts2 must reflect all of
  // them while ts still shows none. The last argument is the one that turns Calculated on.
  ASSERT_OK(c->AlterChannel("ts", "v", engine::FillHold, 250, std::nullopt, true));
  ASSERT_OK(c->SetRetention("ts", 9));
  ASSERT_OK(c->EnsureChannel("ts", textCol("w")));
  auto ts2 = c->Table(2);
  EXPECT_EQ(ts->Channels.size(), 1u);  // the earlier definition is unchanged
  EXPECT_EQ(ts->Channels.at(1).Fill, engine::FillNone);
  ASSERT_EQ(ts2->Channels.size(), 2u);
  EXPECT_EQ(ts2->Channels.at(1).Fill, engine::FillHold);
  EXPECT_EQ(ts2->Channels.at(1).StalenessMs, 250);
  EXPECT_TRUE(ts2->Channels.at(1).Calculated);
  EXPECT_EQ(ts2->RetentionDays, 9);
  EXPECT_EQ(ts2->Channels.at(65).Kind, record::KindString);

  ASSERT_OK(c->DropChannel("ts", "v"));
  EXPECT_FALSE(c->Table(2)->Channels.contains(1));
  ASSERT_OK(c->DropTable("r"));
  EXPECT_EQ(c->Table(1), nullptr);
  // The pointer taken before the drop still owns a complete definition, so a reader that holds one
  // can finish its work after the table is gone.
  EXPECT_EQ(r->Channels.size(), 2u);

  // Every table's view matches the catalog's own record.
  auto reloaded = open();
  // By now just "ts" with its column "w" is left. Equal sizes together with a lookup of every
  // column id mean that the view has no extra column, and at() throws if one is missing.
  for (const Table& t : reloaded->Tables()) {
    auto def = reloaded->Table(t.ID);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Channels.size(), t.Channels.size());
    for (const Channel& ch : t.Channels) {
      EXPECT_EQ(def->Channels.at(ch.ID).Kind, ch.Kind);
      EXPECT_EQ(def->Channels.at(ch.ID).Fill, ch.Fill);
    }
  }
}

}  // namespace
}  // namespace vorn::catalog
