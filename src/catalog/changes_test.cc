// Table, column and settings changes: every error message, id allocation with its counters and
// floors, the settings' no-change cases, and the exact undo of a change whose save fails.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "catalog/fixture_testing.h"

namespace vorn::catalog {
namespace {

using detail::CatalogTesting;

class ChangesTest : public CatalogDirTest {
 protected:
  void SetUp() override {
    CatalogDirTest::SetUp();
    cat_ = open();
    TableSpec rows;
    rows.Rows = true;
    rows.Uniques = {{"r_k_key", {"k"}, false}};
    ChannelSpec g = column("g", record::KindI64);
    g.Geo = true;
    ASSERT_OK(cat_->CreateTableSpec("r", rows,
                                      {textCol("k"), floatCol("f"), column("b", record::KindBytes), g,
                                       intCol("v_rev", true), boolCol("v_deleted", true)}));
    ASSERT_OK(cat_->CreateTable("ts", false, 0, {floatCol("x"), textCol("s")}));
    ASSERT_OK(cat_->AttachPartition("r", "pkg", 1000000));
  }

  // Every write fails with failErr_ while failing_ is set.
  void failSaves() {
    saves_.emplace(path_, [this] { return failing_ ? failErr_ : Error(); });
    failing_ = true;
  }

  std::shared_ptr<Catalog> cat_;
  bool failing_ = false;
  const Error failErr_ = Error::New("injected: disk full");
  std::optional<BeforeSave> saves_;
};

UniqueSpec uq(std::string name, std::vector<std::string> cols) { return UniqueSpec{std::move(name), std::move(cols), false}; }

bool sameDef(const engine::TableDef& a, const engine::TableDef& b) {
  if (a.ID != b.ID || a.Mutable != b.Mutable || a.RetentionDays != b.RetentionDays) return false;
  if (a.Channels.size() != b.Channels.size()) return false;
  for (const auto& [id, x] : a.Channels) {
    auto it = b.Channels.find(id);
    if (it == b.Channels.end()) return false;
    const engine::ChannelDef& y = it->second;
    if (x.ID != y.ID || x.Kind != y.Kind || x.Fill != y.Fill || x.StalenessMs != y.StalenessMs ||
        x.Indexed != y.Indexed || x.Calculated != y.Calculated) {
      return false;
    }
  }
  return true;
}
template <class T>
Error errorOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

TEST_F(ChangesTest, EveryErrorMessage) {
  Table snap = *cat_->TableByName("r");
  Table ghost = snap;
  ghost.ID = 77;
  Table badType = snap;
  badType.Channels[1].KindStr = "decimal";
  Table badFill = snap;
  badFill.Channels[1].FillStr = "linear";
  TableSpec rowsWith = [] {
    TableSpec s;
    s.Rows = true;
    return s;
  }();

  struct tc {
    const char* name;
    std::function<Error(Catalog&)> run;
    const char* want;
  };
  const auto spec = [&](std::vector<UniqueSpec> us) {
    TableSpec s = rowsWith;
    s.Uniques = std::move(us);
    return s;
  };
  const std::vector<ChannelSpec> rcols = {textCol("k"), floatCol("f"), intCol("v_rev", true)};
  const tc cases[] = {
      // Table and column changes.
      {"create exists", [&](Catalog& c) { return errorOf(c.CreateTable("r", false, 0, {})); },
       "catalog: table \"r\" already exists"},
      {"create dup unique",
       [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {"k"}), uq("a", {"k"})}), rcols)); },
       "catalog: duplicate unique constraint \"a\""},
      {"create unique no cols", [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {})}), rcols)); },
       "catalog: UNIQUE needs at least one column"},
      {"create unique twice",
       [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {"k", "k"})}), rcols)); },
       "catalog: column \"k\" listed twice in unique constraint"},
      {"create unique missing col",
       [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {"zz"})}), rcols)); },
       "catalog: no column \"zz\" for unique constraint \"a\""},
      {"create unique engine-owned",
       [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {"v_rev"})}), rcols)); },
       "catalog: \"v_rev\" is engine-owned"},
      {"create unique float",
       [&](Catalog& c) { return errorOf(c.CreateTableSpec("n", spec({uq("a", {"k", "f"})}), rcols)); },
       "catalog: UNIQUE applies to text/bytes columns (\"f\" is float64)"},
      {"add unique geo", [&](Catalog& c) { return c.AddUnique("r", uq("a", {"g"})); },
       "catalog: UNIQUE applies to text/bytes columns (\"g\" is geo)"},
      {"add unique ts", [&](Catalog& c) { return c.AddUnique("ts", uq("a", {"s"})); },
       "catalog: UNIQUE applies to rows tables only"},
      {"add unique exists", [&](Catalog& c) { return c.AddUnique("r", uq("r_k_key", {"b"})); },
       "catalog: unique constraint \"r_k_key\" already exists"},
      {"add unique deleted", [&](Catalog& c) { return c.AddUnique("r", uq("a", {"v_deleted"})); },
       "catalog: \"v_deleted\" is engine-owned"},
      {"add unique no table", [&](Catalog& c) { return c.AddUnique("nope", uq("a", {"k"})); },
       "catalog: no table \"nope\""},
      {"drop unique missing", [&](Catalog& c) { return c.DropUnique("r", "zz"); }, "catalog: no unique constraint \"zz\""},
      {"drop unique no table", [&](Catalog& c) { return c.DropUnique("nope", "zz"); }, "catalog: no table \"nope\""},
      {"add col exists", [&](Catalog& c) { return errorOf(c.AddChannel("ts", floatCol("x"))); },
       "catalog: column \"x\" already exists"},
      {"add col no table", [&](Catalog& c) { return errorOf(c.AddChannel("nope", floatCol("x"))); },
       "catalog: no table \"nope\""},
      {"ensure no table", [&](Catalog& c) { return errorOf(c.EnsureChannel("nope", floatCol("x"))); },
       "catalog: no table \"nope\""},
      {"ensure relaxed no table", [&](Catalog& c) { return errorOf(c.EnsureChannelRelaxed("nope", floatCol("x"))); },
       "catalog: no table \"nope\""},
      {"alter no col",
       [&](Catalog& c) { return errorOf(c.AlterChannel("ts", "zz", engine::FillHold, {}, {}, {})); },
       "catalog: no column \"zz\" in \"ts\""},
      {"alter no table", [&](Catalog& c) { return errorOf(c.AlterChannel("nope", "x", {}, {}, {}, {})); },
       "catalog: no table \"nope\""},
      {"alter index float", [&](Catalog& c) { return errorOf(c.AlterChannel("ts", "x", engine::FillHold, {}, true, {})); },
       "catalog: INDEX applies to text/bytes columns \u2014 \"x\" is float64"},
      {"alter index geo", [&](Catalog& c) { return errorOf(c.AlterChannel("r", "g", {}, {}, true, {})); },
       "catalog: INDEX applies to text/bytes columns \u2014 \"g\" is geo"},
      {"rename to self", [&](Catalog& c) { return c.RenameChannel("ts", "x", "x"); }, "catalog: column \"x\" already exists"},
      {"rename to taken", [&](Catalog& c) { return c.RenameChannel("ts", "zz", "s"); },
       "catalog: column \"s\" already exists"},
      {"rename missing", [&](Catalog& c) { return c.RenameChannel("ts", "zz", "yy"); }, "catalog: no column \"zz\" in \"ts\""},
      {"rename no table", [&](Catalog& c) { return c.RenameChannel("nope", "x", "y"); }, "catalog: no table \"nope\""},
      {"drop col missing", [&](Catalog& c) { return errorOf(c.DropChannel("ts", "entity")); },
       "catalog: no column \"entity\" in \"ts\""},
      {"drop col no table", [&](Catalog& c) { return errorOf(c.DropChannel("nope", "x")); }, "catalog: no table \"nope\""},
      {"drop table missing", [&](Catalog& c) { return errorOf(c.DropTable("nope")); }, "catalog: no table \"nope\""},
      // Settings, restore and partitions.
      {"flexible", [&](Catalog& c) { return c.SetFlexible("nope", true); }, "catalog: no table \"nope\""},
      {"retention", [&](Catalog& c) { return c.SetRetention("nope", 3); }, "catalog: no table \"nope\""},
      {"vacuum", [&](Catalog& c) { return c.SetVacuumRev("nope", 3); }, "catalog: no table \"nope\""},
      {"reset vacuum", [&](Catalog& c) { return c.ResetVacuumRev("nope"); }, "catalog: no table \"nope\""},
      {"sync", [&](Catalog& c) { return errorOf(c.SetSync("nope", true)); }, "catalog: no table \"nope\""},
      {"bump", [&](Catalog& c) { return c.BumpSyncEpoch("nope"); }, "catalog: no table \"nope\""},
      {"seq floor", [&](Catalog& c) { return c.RaiseSyncSeqFloor("nope", 5); }, "catalog: no table \"nope\""},
      {"restore ghost", [&](Catalog& c) { return c.RestoreTable(ghost); }, "catalog: no table with id 77 to restore"},
      {"restore type", [&](Catalog& c) { return c.RestoreTable(badType); }, "catalog: unknown type \"decimal\""},
      {"restore fill", [&](Catalog& c) { return c.RestoreTable(badFill); }, "catalog: unknown fill \"linear\""},
      {"attach twice", [&](Catalog& c) { return errorOf(c.AttachPartition("r", "pkg", 1000000)); },
       "catalog: partition \"pkg\" already attached to \"r\""},
      {"attach no table", [&](Catalog& c) { return errorOf(c.AttachPartition("nope", "pkg", 1)); },
       "catalog: no table \"nope\""},
      {"detach missing", [&](Catalog& c) { return errorOf(c.DetachPartition("r", "other")); },
       "catalog: no partition \"other\" on \"r\""},
      {"detach no table", [&](Catalog& c) { return errorOf(c.DetachPartition("nope", "pkg")); },
       "catalog: no table \"nope\""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Table> before = cat_->Tables();
    const std::string fileBefore = file();
    Error err = c.run(*cat_);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want);
    // A refused change leaves catalog and file alone (table ids may have been spent).
    EXPECT_EQ(cat_->Tables(), before);
    EXPECT_EQ(file(), fileBefore);
  }
}

TEST_F(ChangesTest, IDAllocation) {
  // Three columns in a new catalog: 1, 65, 129, and the counters in the file.
  std::filesystem::remove(path_);
  auto c = open();
  auto t = c->CreateTable("t", false, 0, {floatCol("a"), floatCol("b"), floatCol("c")});
  ASSERT_OK(t);
  EXPECT_EQ(t->ID, 1u);
  std::vector<uint32_t> ids;
  for (const Channel& ch : t->Channels) ids.push_back(ch.ID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 65, 129}));
  const std::string f = file();
  EXPECT_NE(f.find("\"next_chan_id\": 130,\n      \"chan_id_floor\": 193"), std::string::npos) << f;
  EXPECT_NE(f.find("\"next_table_id\": 2"), std::string::npos);

  // A taken name spends no table id; a refused unique constraint spends one.
  ASSERT_FALSE(c->CreateTable("t", false, 0, {}).has_value());
  TableSpec bad;
  bad.Rows = true;
  bad.Uniques = {uq("u", {"f"})};
  ASSERT_FALSE(c->CreateTableSpec("u", bad, {floatCol("f")}).has_value());
  EXPECT_EQ(c->CreateTable("v", false, 0, {})->ID, 3u);

  // A dropped column's id and a dropped table's id are not handed out again.
  ASSERT_OK(c->DropChannel("t", "c"));
  EXPECT_EQ(c->AddChannel("t", floatCol("c"))->ID, 193u);
  ASSERT_OK(c->DropTable("v"));
  EXPECT_EQ(c->CreateTable("w", false, 0, {})->ID, 4u);

  // After a restart allocation continues from the saved counters.
  auto again = open();
  EXPECT_EQ(again->AddChannel("t", floatCol("d"))->ID, 257u);
  EXPECT_EQ(again->CreateTable("x", false, 0, {})->ID, 5u);

  // A loaded table whose ids lie above next_table_id pushes the next id past them, and a
  // floor pushes a column id past it.
  writeFile(R"({"tables":[{"id":40,"name":"a","next_chan_id":3,"chan_id_floor":500,
      "channels":[{"id":2,"name":"x","type":"float64","fill":"none"}]}],"next_table_id":5})");
  auto loaded = open();
  EXPECT_EQ(loaded->CreateTable("b", false, 0, {})->ID, 41u);
  EXPECT_EQ(loaded->AddChannel("a", floatCol("y"))->ID, 500u);
  EXPECT_EQ(loaded->TableByName("a")->ChanIDFloor, 564u);
  EXPECT_EQ(CatalogTesting::NextID(*loaded), 42u);
}

TEST_F(ChangesTest, TableKindsAndEnsureTable) {
  TableSpec both;
  both.Rows = true;
  both.KV = true;
  both.TTLMs = 5;
  auto kv = cat_->CreateTableSpec("both", both, {});
  ASSERT_OK(kv);
  EXPECT_TRUE(kv->IsKV());
  EXPECT_TRUE(kv->Mutable);
  EXPECT_EQ(kv->TTLMs, 5);
  TableSpec rowsTTL;
  rowsTTL.Rows = true;
  rowsTTL.TTLMs = 5;
  rowsTTL.Sync = true;
  auto rows = cat_->CreateTableSpec("rt", rowsTTL, {});
  EXPECT_TRUE(rows->IsRows());
  EXPECT_EQ(rows->TTLMs, 0);  // taken for kv tables only
  EXPECT_TRUE(rows->SyncOn);
  EXPECT_EQ(rows->SyncEpoch, 1);

  auto e1 = cat_->EnsureTable("line");
  ASSERT_OK(e1);
  EXPECT_EQ(e1->Kind, "");
  EXPECT_FALSE(e1->Mutable);
  EXPECT_FALSE(e1->HasChannelList);
  auto e2 = cat_->EnsureTable("line");
  EXPECT_EQ(e2->ID, e1->ID);
}

TEST_F(ChangesTest, ColumnChanges) {
  // Ensure returns an existing column whatever its type.
  auto s = cat_->EnsureChannelRelaxed("ts", floatCol("s"));
  ASSERT_OK(s);
  EXPECT_EQ(s->Kind, record::KindString);
  EXPECT_EQ(s->ID, 65u);

  // A failed INDEX changes nothing, not even the fill given with it; INDEX off always works.
  ASSERT_FALSE(cat_->AlterChannel("ts", "x", engine::FillHold, 10, true, true).has_value());
  EXPECT_EQ(cat_->TableByName("ts")->Channel("x")->Fill, engine::FillNone);
  auto off = cat_->AlterChannel("ts", "x", std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_OK(off);
  auto on = cat_->AlterChannel("ts", "s", engine::FillHold, 100, true, std::nullopt);
  ASSERT_OK(on);
  EXPECT_TRUE(on->Indexed);
  EXPECT_EQ(on->FillStr, "hold");
  EXPECT_EQ(on->StalenessMs, 100);

  ASSERT_OK(cat_->RenameChannel("ts", "x", "y"));
  EXPECT_FALSE(cat_->TableByName("ts")->Channel("x").has_value());
  EXPECT_EQ(cat_->TableByName("ts")->Channel("y")->ID, 1u);
  auto dropped = cat_->DropChannel("ts", "y");
  ASSERT_OK(dropped);
  EXPECT_EQ(dropped->ID, 1u);
  EXPECT_EQ(cat_->TableByName("ts")->Channels.size(), 1u);

  ASSERT_OK(cat_->AddUnique("r", uq("r_b_key", {"b"})));
  ASSERT_OK(cat_->AddUnique("r", uq("r_kb_key", {"k", "b"})));
  ASSERT_OK(cat_->DropUnique("r", "r_b_key"));
  std::vector<std::string> names;
  const Table r = *cat_->TableByName("r");
  for (const UniqueSpec& u : r.Uniques) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"r_k_key", "r_kb_key"}));
  auto back = open();
  EXPECT_EQ(back->Tables(), cat_->Tables());
}

TEST_F(ChangesTest, SettingsAndPartitions) {
  // Sync on, off, on: epoch 2; setting the current value writes nothing.
  ASSERT_OK(cat_->SetSync("ts", true));
  ASSERT_OK(cat_->SetSync("ts", false));
  auto t = cat_->SetSync("ts", true);
  EXPECT_EQ(t->SyncEpoch, 2);
  EXPECT_TRUE(t->SyncOn);
  ASSERT_OK(cat_->BumpSyncEpoch("ts"));
  EXPECT_EQ(cat_->TableByName("ts")->SyncEpoch, 3);

  // Operations with nothing to change do not write: a failing write would show.
  failSaves();
  EXPECT_OK(cat_->SetSync("ts", true));
  EXPECT_OK(cat_->BumpSyncEpoch("r"));  // epoch 0
  EXPECT_OK(cat_->SetVacuumRev("r", 0));
  EXPECT_OK(cat_->ResetVacuumRev("r"));
  EXPECT_OK(cat_->SetFlexible("r", false));
  EXPECT_OK(cat_->SetRetention("r", 0));
  EXPECT_OK(cat_->RaiseSyncSeqFloor("r", 0));
  EXPECT_OK(cat_->SettleSyncSeqFloors({{"r", 0}, {"ghost", 9}}));
  failing_ = false;

  ASSERT_OK(cat_->SetVacuumRev("r", 10));
  ASSERT_OK(cat_->SetVacuumRev("r", 5));
  EXPECT_EQ(cat_->TableByName("r")->VacuumRev, 10);
  ASSERT_OK(cat_->ResetVacuumRev("r"));
  EXPECT_EQ(cat_->TableByName("r")->VacuumRev, 0);
  ASSERT_OK(cat_->RaiseSyncSeqFloor("ts", 100));
  ASSERT_OK(cat_->RaiseSyncSeqFloor("ts", 50));
  EXPECT_EQ(cat_->TableByName("ts")->SyncSeqFloor, 100);
  ASSERT_OK(cat_->SettleSyncSeqFloors({{"ts", 40}, {"r", 7}, {"ghost", 1}}));  // may lower
  EXPECT_EQ(cat_->TableByName("ts")->SyncSeqFloor, 40);
  EXPECT_EQ(cat_->TableByName("r")->SyncSeqFloor, 7);

  // Part ids: above every recorded id and at least base; a detached id may come back.
  EXPECT_EQ(cat_->AttachPartition("ts", "a", 1000000).value(), 1000000);
  EXPECT_EQ(cat_->AttachPartition("ts", "b", 1000000).value(), 1000001);
  EXPECT_EQ(cat_->AttachPartition("ts", "c", 1000000).value(), 1000002);
  EXPECT_EQ(cat_->AttachPartition("ts", "d", 1000000).value(), 1000003);
  EXPECT_EQ(cat_->DetachPartition("ts", "b").value(), 1000001);
  EXPECT_EQ(cat_->DetachPartition("ts", "c").value(), 1000002);
  EXPECT_EQ(cat_->AttachPartition("ts", "e", 1000000).value(), 1000004);  // {1000000, 1000003} recorded
  EXPECT_EQ(cat_->AttachPartition("ts", "f", 5000000).value(), 5000000);
  EXPECT_EQ(cat_->DetachPartition("ts", "f").value(), 5000000);
  EXPECT_EQ(cat_->AttachPartition("ts", "f", 1000000).value(), 1000005);

  // Restore replaces the whole record in its place; counters come from the snapshot.
  Table snap = *cat_->TableByName("r");
  ASSERT_OK(cat_->DropChannel("r", "f"));
  ASSERT_OK(cat_->AddChannel("r", floatCol("later")));
  ASSERT_OK(cat_->DetachPartition("r", "pkg"));
  ASSERT_OK(cat_->CreateTable("zz", false, 0, {}));
  snap.Channels[0].KindStr = "string";
  ASSERT_OK(cat_->RestoreTable(snap));
  EXPECT_EQ(*cat_->TableByName("r"), snap);
  EXPECT_EQ(cat_->Table(snap.ID)->Channels.size(), snap.Channels.size());
  auto back = open();
  EXPECT_EQ(back->Tables(), cat_->Tables());
  EXPECT_EQ(file().find("\"name\": \"r\""), file().find("\"name\": ")) << "r keeps the first place";
}

// A record handed to RestoreTable that holds columns counts as having had one even when the
// caller built it without the list flag: dropping its last column then writes [], not null.
TEST_F(ChangesTest, RestoredColumnsDroppedToNoneWriteAnEmptyList) {
  Table snap = *cat_->TableByName("ts");
  snap.HasChannelList = false;  // as a caller that fills only the fields it knows would pass it
  ASSERT_OK(cat_->RestoreTable(snap));
  ASSERT_OK(cat_->DropChannel("ts", "x"));
  ASSERT_OK(cat_->DropChannel("ts", "s"));
  const std::string f = file();
  const size_t at = f.find("\"name\": \"ts\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(f.find("\"channels\": []", at), std::string::npos) << f;
  EXPECT_EQ(f.find("\"channels\": null", at), std::string::npos) << f;
}

// A failing save: the error comes back unchanged, memory and file are as before the call
// (ids spent meanwhile stay spent), and the store's view never saw the change.
TEST_F(ChangesTest, FailedSaveUndoesExactly) {
  Table snap = *cat_->TableByName("r");
  snap.Flexible = true;
  snap.Channels.pop_back();
  struct tc {
    const char* name;
    std::function<Error(Catalog&)> run;
  };
  const tc cases[] = {
      {"create", [](Catalog& c) { return errorOf(c.CreateTable("new", false, 0, {floatCol("a")})); }},
      {"drop table", [](Catalog& c) { return errorOf(c.DropTable("r")); }},
      {"add channel", [](Catalog& c) { return errorOf(c.AddChannel("ts", floatCol("new"))); }},
      {"add channel first", [](Catalog& c) { return errorOf(c.AddChannel("empty", floatCol("new"))); }},
      {"alter", [](Catalog& c) { return errorOf(c.AlterChannel("ts", "s", engine::FillHold, 9, true, true)); }},
      {"rename", [](Catalog& c) { return c.RenameChannel("ts", "x", "y"); }},
      {"drop channel", [](Catalog& c) { return errorOf(c.DropChannel("r", "f")); }},
      {"add unique", [](Catalog& c) { return c.AddUnique("r", uq("r_b_key", {"b"})); }},
      {"drop unique", [](Catalog& c) { return c.DropUnique("r", "r_k_key"); }},
      {"flexible", [](Catalog& c) { return c.SetFlexible("ts", true); }},
      {"retention", [](Catalog& c) { return c.SetRetention("ts", 3); }},
      {"vacuum", [](Catalog& c) { return c.SetVacuumRev("r", 3); }},
      {"reset vacuum", [](Catalog& c) { return c.ResetVacuumRev("r"); }},
      {"sync", [](Catalog& c) { return errorOf(c.SetSync("ts", true)); }},
      {"bump", [](Catalog& c) { return c.BumpSyncEpoch("r"); }},
      {"seq floor", [](Catalog& c) { return c.RaiseSyncSeqFloor("ts", 10); }},
      {"settle", [](Catalog& c) { return c.SettleSyncSeqFloors({{"ts", 3}, {"r", 4}}); }},
      {"restore", [&](Catalog& c) { return c.RestoreTable(snap); }},
      {"attach", [](Catalog& c) { return errorOf(c.AttachPartition("ts", "p", 1)); }},
      {"detach", [](Catalog& c) { return errorOf(c.DetachPartition("r", "pkg")); }},
      {"ensure", [](Catalog& c) { return errorOf(c.EnsureChannel("ts", floatCol("new"))); }},
      {"ensure relaxed", [](Catalog& c) { return errorOf(c.EnsureChannelRelaxed("empty", floatCol("new"))); }},
  };
  ASSERT_OK(cat_->CreateTable("empty", false, 0, {}));
  ASSERT_OK(cat_->SetVacuumRev("r", 2));
  ASSERT_OK(cat_->SetSync("r", true));
  failSaves();
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Table> before = cat_->Tables();
    const std::string fileBefore = file();
    std::vector<std::shared_ptr<const engine::TableDef>> defs;
    for (const Table& t : before) defs.push_back(cat_->Table(t.ID));
    const uint32_t nextID = CatalogTesting::NextID(*cat_);

    Error err = c.run(*cat_);
    EXPECT_TRUE(err.Is(failErr_)) << err.message();
    EXPECT_EQ(err.message(), failErr_.message());
    EXPECT_EQ(file(), fileBefore);
    std::vector<Table> after = cat_->Tables();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
      // Column counters only grow; everything else is as before.
      EXPECT_GE(after[i].NextChanID, before[i].NextChanID);
      EXPECT_GE(after[i].ChanIDFloor, before[i].ChanIDFloor);
      before[i].NextChanID = after[i].NextChanID;
      before[i].ChanIDFloor = after[i].ChanIDFloor;
      EXPECT_EQ(after[i], before[i]);
      EXPECT_TRUE(sameDef(*cat_->Table(before[i].ID), *defs[i])) << "the store's view is as before";
    }
    EXPECT_GE(CatalogTesting::NextID(*cat_), nextID);
  }

  // Counters advanced by the failures reach the file with the next successful save.
  const Table ts = *cat_->TableByName("ts");
  failing_ = false;
  ASSERT_OK(cat_->SetFlexible("ts", true));
  auto back = open();
  EXPECT_EQ(back->TableByName("ts")->NextChanID, ts.NextChanID);
  EXPECT_EQ(back->TableByName("ts")->ChanIDFloor, ts.ChanIDFloor);
  EXPECT_GT(ts.NextChanID, 130u);  // the failed add channel and ensure spent ids
  EXPECT_EQ(back->CreateTable("new", false, 0, {})->ID, CatalogTesting::NextID(*cat_));
  // The failed creation spent table id 4 ("empty" is 3).
  EXPECT_EQ(back->TableByName("new")->ID, 5u);
}

// A failed generation save leaves saveDone behind saveGen; the next ensure of any column, or
// Flush, writes the file again.
TEST_F(ChangesTest, FailedGenerationSaveIsRetried) {
  failSaves();
  ASSERT_FALSE(cat_->EnsureChannel("ts", floatCol("a")).has_value());
  EXPECT_FALSE(cat_->TableByName("ts")->Channel("a").has_value());
  EXPECT_EQ(CatalogTesting::SaveGen(*cat_), 1);
  EXPECT_EQ(CatalogTesting::SaveDone(*cat_), 0);
  EXPECT_FALSE(cat_->Flush().ok());
  failing_ = false;
  ASSERT_OK(cat_->Flush());
  EXPECT_EQ(CatalogTesting::SaveDone(*cat_), 1);

  auto b = cat_->EnsureChannel("ts", floatCol("b"));
  ASSERT_OK(b);
  EXPECT_EQ(b->ID, 193u);  // 129 was spent by the failed "a"
  EXPECT_TRUE(CatalogTesting::Durable(*cat_, "ts", "b"));
  EXPECT_EQ(CatalogTesting::FloorDur(*cat_, 2), 257u);
  ASSERT_TRUE(open()->TableByName("ts")->Channel("b").has_value());
  // Nothing unsaved: Flush writes nothing (a failing write would show).
  failing_ = true;
  EXPECT_OK(cat_->Flush());
}

}  // namespace
}  // namespace vorn::catalog

namespace vorn::catalog {
namespace {

// A follower's cursor holds (epoch, sequence); a table dropped and created again under its
// name starts its sequence again, so its epoch must differ from every epoch the name had,
// also across a reload, or the follower's next page would skip rows.
TEST_F(ChangesTest, SyncEpochsAreNeverRepeatedAcrossIncarnations) {
  TableSpec synced;
  synced.Sync = true;
  ASSERT_OK(cat_->CreateTableSpec("feed", synced, {floatCol("x")}));
  EXPECT_EQ(cat_->TableByName("feed")->SyncEpoch, 1);
  ASSERT_OK(cat_->BumpSyncEpoch("feed"));  // TRUNCATE
  EXPECT_EQ(cat_->TableByName("feed")->SyncEpoch, 2);
  ASSERT_OK(cat_->DropTable("feed"));

  // Created again in the same process, and again after a reload of the file.
  ASSERT_OK(cat_->CreateTableSpec("feed", synced, {floatCol("x")}));
  EXPECT_EQ(cat_->TableByName("feed")->SyncEpoch, 3);
  ASSERT_OK(cat_->DropTable("feed"));
  cat_ = open();
  ASSERT_OK(cat_->CreateTableSpec("feed", synced, {floatCol("x")}));
  EXPECT_EQ(cat_->TableByName("feed")->SyncEpoch, 4);

  // Epochs are counted per name: another table switching sync on starts at 1.
  ASSERT_OK(cat_->SetSync("ts", true));
  EXPECT_EQ(cat_->TableByName("ts")->SyncEpoch, 1);
  EXPECT_EQ(cat_->SyncEpochTop(), 4);
}

// Each name counts its own epochs: the tables of one database all start at 1, and a dropped
// table's epoch is a floor only for the name it had (SET SYNC ON and TRUNCATE included), kept
// in the file.
TEST_F(ChangesTest, SyncEpochsAreCountedPerTableName) {
  TableSpec synced;
  synced.Sync = true;
  ASSERT_OK(cat_->CreateTableSpec("a", synced, {}));
  ASSERT_OK(cat_->CreateTableSpec("b", synced, {}));
  EXPECT_EQ(cat_->TableByName("a")->SyncEpoch, 1);
  EXPECT_EQ(cat_->TableByName("b")->SyncEpoch, 1);
  ASSERT_OK(cat_->DropTable("a"));
  ASSERT_OK(cat_->CreateTableSpec("a", synced, {}));
  EXPECT_EQ(cat_->TableByName("a")->SyncEpoch, 2);
  EXPECT_EQ(cat_->TableByName("b")->SyncEpoch, 1);
  ASSERT_OK(cat_->BumpSyncEpoch("b"));
  EXPECT_EQ(cat_->TableByName("b")->SyncEpoch, 2);

  // A table created without sync under a name that had a synced one: SET SYNC ON goes above.
  ASSERT_OK(cat_->DropTable("b"));
  ASSERT_OK(cat_->CreateTableSpec("b", TableSpec{}, {}));
  EXPECT_EQ(cat_->TableByName("b")->SyncEpoch, 0);
  cat_ = open();  // the floors live in the file
  ASSERT_OK(cat_->SetSync("b", true));
  EXPECT_EQ(cat_->TableByName("b")->SyncEpoch, 3);
  ASSERT_OK(cat_->DropTable("a"));
  cat_ = open();
  ASSERT_OK(cat_->CreateTableSpec("a", synced, {}));
  EXPECT_EQ(cat_->TableByName("a")->SyncEpoch, 3);
  ASSERT_OK(cat_->CreateTableSpec("c", synced, {}));
  EXPECT_EQ(cat_->TableByName("c")->SyncEpoch, 1);

  // A floor raised for the whole catalog (a database dropped under its name) is under every
  // name, also after a reload.
  cat_->RaiseSyncEpochTop(10);
  ASSERT_OK(cat_->CreateTableSpec("d", synced, {}));
  EXPECT_EQ(cat_->TableByName("d")->SyncEpoch, 11);
  cat_ = open();
  EXPECT_EQ(cat_->SyncEpochTop(), 11);
  ASSERT_OK(cat_->CreateTableSpec("e", synced, {}));
  EXPECT_EQ(cat_->TableByName("e")->SyncEpoch, 11);
}

// A file without floors loads, and its tables' epochs count toward the top.
TEST_F(ChangesTest, OlderFilesWithoutAnEpochTopLoad) {
  TableSpec synced;
  synced.Sync = true;
  ASSERT_OK(cat_->CreateTableSpec("a", synced, {}));
  ASSERT_OK(cat_->BumpSyncEpoch("a"));
  ASSERT_OK(cat_->BumpSyncEpoch("a"));
  EXPECT_EQ(cat_->TableByName("a")->SyncEpoch, 3);
  cat_ = open();  // the file holds no top and no floor while a table holds the highest epoch
  EXPECT_EQ(cat_->SyncEpochTop(), 3);
  ASSERT_OK(cat_->BumpSyncEpoch("a"));
  EXPECT_EQ(cat_->TableByName("a")->SyncEpoch, 4);
}

}  // namespace
}  // namespace vorn::catalog
