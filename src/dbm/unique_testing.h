// Test support for unique constraints and side indexes: a database on a temporary root with
// a rows table (text columns, v_deleted, v_rev) and a writer that stages, appends and
// commits rows the way the rows engine does.
#pragma once

#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "testing/store/store.h"

namespace vorn::dbm {

class rowsFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(engine::Options opts = {}) {
    m_ = mustManager(root_.path, std::move(opts));
    if (!m_->Exists("d")) {
      ASSERT_OK(m_->Create("d"));
    }
    ASSERT_OK_AND_ASSIGN(db_, m_->Open("d"));
  }
  void reopen(engine::Options opts = {}) {
    db_.reset();
    ASSERT_OK(m_->Close());
    m_.reset();
    open(std::move(opts));
    if (auto t = db_->Cat().TableByName(t_.Name)) t_ = *t;
  }

  // A rows table with text columns email, name, a, b, v_deleted and v_rev.
  void makeTable(std::vector<catalog::UniqueSpec> uniques, const std::string& name = "people") {
    catalog::TableSpec spec;
    spec.Rows = true;
    spec.Mutable = true;
    spec.Uniques = std::move(uniques);
    catalog::ChannelSpec del = floatCol("v_deleted");
    catalog::ChannelSpec rev;
    rev.Name = "v_rev";
    rev.Kind = record::KindI64;
    rev.Int = true;
    ASSERT_OK_AND_ASSIGN(t_, db_->Cat().CreateTableSpec(
                                 name, spec, {textCol("email"), textCol("name"), textCol("a"), textCol("b"), del, rev}));
  }
  uint32_t col(const std::string& name) const { return t_.Channel(name)->ID; }

  record::Channel cell(const std::string& name, std::string v) const { return testing::Str(col(name), std::move(v)); }
  record::Channel deleted(bool d) const { return testing::F64(col("v_deleted"), d ? 1 : 0); }

  // Appends one delta per row (the row's cells plus v_rev) under a fresh revision.
  Error append(std::vector<std::pair<std::string, std::vector<record::Channel>>> rows) {
    std::vector<record::RowDelta> batch;
    for (auto& [id, cells] : rows) {
      rev_++;
      cells.push_back(testing::I64(col("v_rev"), rev_));
      batch.push_back(testing::Row(t_.ID, id, rev_, cells));
    }
    RETURN_IF_ERROR(db_->Store().AppendBatchAtomic(batch));
    db_->OrderedRowsApply(batch);
    return {};
  }

  // INSERT of one row with unique staging: the error of Enroll, staging or the append.
  Error insert(const std::string& id, std::vector<record::Channel> cells) {
    UniqueTxn tx = db_->BeginUniqueTxn();
    RETURN_IF_ERROR(tx.Enroll(t_));
    RETURN_IF_ERROR(tx.StageInsert(t_.ID, id, cells));
    RETURN_IF_ERROR(append({{id, cells}}));
    tx.Commit(rev_);
    return {};
  }

  tempRoot root_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<DB> db_;
  catalog::Table t_;
  int64_t rev_ = 0;
};

inline catalog::UniqueSpec uniqueOn(std::string name, std::vector<std::string> cols, bool ci = false) {
  return catalog::UniqueSpec{std::move(name), std::move(cols), ci};
}

}  // namespace vorn::dbm
