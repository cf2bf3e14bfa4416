// The statement records: one plain value type per statement form of the SQL dialect, the
// literal and WHERE pieces they carry, and Statement, the variant the dispatcher visits.
// Records own all their data; nothing refers back to the statement text or its tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::sql {

// ---- Literals -------------------------------------------------------------------------------

// Kind of a parsed literal. TRUE and FALSE are the numbers 1 and 0.
enum litKind : uint8_t {
  litNull = 0,
  litNum = 1,
  litStr = 2,
};

// One parsed literal. NULL has every field zero.
struct Lit {
  litKind Kind = litNull;
  std::string S;       // value of a string literal
  double F = 0;        // value of a number (an integer too, converted); 1 for TRUE, 0 for FALSE
  int64_t I = 0;       // value of an integer literal
  bool IsInt = false;  // the number's text is a base-10 integer that fits int64
  friend bool operator==(const Lit&, const Lit&) = default;
};

// The VALUES rows of an INSERT: every row exactly Width() cells long, stored in one flat
// array so that a large INSERT costs one allocation. Rows[i][j] is row i's cell for column j.
class LitRows {
 public:
  LitRows() = default;
  explicit LitRows(size_t width) : width_(width) {}

  size_t Width() const { return width_; }
  size_t size() const { return width_ == 0 ? 0 : cells_.size() / width_; }
  bool empty() const { return cells_.empty(); }
  std::span<const Lit> operator[](size_t row) const {
    return {cells_.data() + row * width_, width_};
  }
  std::span<Lit> operator[](size_t row) { return {cells_.data() + row * width_, width_}; }

  // Sets the width of an empty set of rows.
  void SetWidth(size_t width) {
    if (cells_.empty()) width_ = width;
  }
  void Reserve(size_t rows) { cells_.reserve(rows * width_); }
  // Appends one row of Width() null cells and returns it for filling.
  std::span<Lit> AppendRow() {
    cells_.resize(cells_.size() + width_);
    return (*this)[size() - 1];
  }
  // Appends a copy of row; false (nothing appended) when its length is not Width().
  bool AddRow(std::span<const Lit> row) {
    if (row.size() != width_ || width_ == 0) return false;
    cells_.insert(cells_.end(), row.begin(), row.end());
    return true;
  }
  // All cells, row after row.
  std::span<const Lit> Cells() const { return cells_; }
  std::vector<Lit>& MutableCells() { return cells_; }

  class Iterator {
   public:
    Iterator(const LitRows* rows, size_t row) : rows_(rows), row_(row) {}
    std::span<const Lit> operator*() const { return (*rows_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const LitRows* rows_;
    size_t row_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  friend bool operator==(const LitRows&, const LitRows&) = default;

 private:
  size_t width_ = 0;
  std::vector<Lit> cells_;
};

// ---- Column definitions ---------------------------------------------------------------------

// How a column's cells are stored, as its type word says.
enum class ColKind : uint8_t {
  F64,
  String,
  I64,
  Bytes,
};

// FILL HOLD or FILL NONE: whether a column's last value carries forward in sweeps.
enum class ColFill : uint8_t {
  None,
  Hold,
};

// One column definition of CREATE TABLE, CREATE ROWS TABLE, CREATE KV TABLE and ALTER TABLE ADD.
struct ColDef {
  std::string Name;  // lower case
  ColKind Kind = ColKind::F64;
  bool Bool = false;  // stored as ColKind::F64
  bool Int = false;   // ColKind::I64
  bool Geo = false;   // ColKind::I64 holding geo cells
  ColFill Fill = ColFill::None;
  int64_t StalenessMs = 0;  // 0 = none
  bool Indexed = false;
  bool Calculated = false;
  friend bool operator==(const ColDef&, const ColDef&) = default;
};

// One UNIQUE (...) clause of CREATE ROWS TABLE: the constraint's name, its columns (lower
// case, in the order written) and whether it compares case-insensitively.
struct UniqueDef {
  std::string Name;
  std::vector<std::string> Columns;
  bool CI = false;
  friend bool operator==(const UniqueDef&, const UniqueDef&) = default;
};

// ---- SELECT and WHERE pieces ----------------------------------------------------------------

// One select item: a column (Agg empty) or an aggregate function over a column or "*".
struct SelCol {
  std::string Name;
  std::string Agg;
  friend bool operator==(const SelCol&, const SelCol&) = default;
};

// One WHERE column comparison. Op: "=", "!=", "<", "<=", ">", ">=", "isnull", "notnull".
struct ColFilter {
  std::string Col;
  std::string Op;
  Lit Val;  // the zero literal for "isnull" and "notnull"
  friend bool operator==(const ColFilter&, const ColFilter&) = default;
};

// The one geo predicate of a WHERE. "bbox" fills the box, "dwithin" the centre and radius.
struct GeoFilter {
  std::string Col;
  std::string Op;  // "bbox" or "dwithin"
  double MinLat = 0, MinLon = 0, MaxLat = 0, MaxLon = 0;
  double Lat = 0, Lon = 0, Meters = 0;
  friend bool operator==(const GeoFilter&, const GeoFilter&) = default;
};

// ---- Data statements ------------------------------------------------------------------------

// One assignment column = literal of UPDATE or ON CONFLICT DO UPDATE.
struct SetCol {
  std::string Col;
  Lit Val;
  friend bool operator==(const SetCol&, const SetCol&) = default;
};

// The ON CONFLICT clause of an INSERT.
struct OnConflict {
  std::vector<std::string> Cols;  // conflict target, empty when not written
  bool DoNothing = false;
  std::vector<SetCol> Sets;  // DO UPDATE SET assignments
  friend bool operator==(const OnConflict&, const OnConflict&) = default;
};

struct Insert {
  static constexpr std::string_view kTypeName = "sql.Insert";
  std::string Table;
  std::vector<std::string> Cols;  // duplicates are not refused here
  LitRows Rows;                   // Rows.Width() == Cols.size()
  std::vector<std::string> IDs;   // explicit row ids; empty from the grammar
  std::optional<sql::OnConflict> OnConflict;
  friend bool operator==(const Insert&, const Insert&) = default;
};

// UPDATE names its row either by id (ID) or by a unique column (ByKey, KeyCol, KeyVal).
struct Update {
  static constexpr std::string_view kTypeName = "sql.Update";
  std::string Table;
  std::vector<SetCol> Sets;
  std::string ID;
  bool ByKey = false;
  std::string KeyCol;
  Lit KeyVal;
  int64_t CasRev = 0;
  bool HasCas = false;  // AND v_rev = CasRev was written
  friend bool operator==(const Update&, const Update&) = default;
};

// DELETE: key/value key or time-series entity in Entity; row id in Entity with IsID; or a
// unique column (ByKey, KeyCol, KeyVal); CasRev/HasCas only with the two rows forms.
struct Delete {
  static constexpr std::string_view kTypeName = "sql.Delete";
  std::string Table;
  std::string Entity;
  bool IsID = false;
  bool ByKey = false;
  std::string KeyCol;
  Lit KeyVal;
  int64_t CasRev = 0;
  bool HasCas = false;
  bool KeyForm = false;  // written as the key/value form WHERE key = '...'; Entity holds the key
  friend bool operator==(const Delete&, const Delete&) = default;
};

// A statement of an ATOMIC block or of a transaction's queue.
using DataStatement = std::variant<Insert, Update, Delete>;

struct Atomic {
  static constexpr std::string_view kTypeName = "sql.Atomic";
  static constexpr size_t kMaxStmts = 4096;  // maxAtomicStmts
  std::vector<DataStatement> Stmts;
  friend bool operator==(const Atomic&, const Atomic&) = default;
};

// The record every read is planned from.
struct Select {
  static constexpr std::string_view kTypeName = "sql.Select";
  static constexpr size_t kMaxInList = 8192;  // maxInList
  std::string Table;
  bool Star = false;
  bool Distinct = false;
  std::vector<SelCol> Cols;
  // WHERE entity = '...'. Several equal ones are one; different ones set Unsatisfiable.
  std::string Entity;
  bool HasEnt = false;
  // WHERE vid = '...'. Several equal ones are one; different ones set Unsatisfiable.
  std::string ID;
  bool HasID = false;
  std::vector<ColFilter> Filters;  // every column comparison, in the order written
  std::string EqCol;               // EqCol, EqVal, EqOp: a copy of Filters[0]
  Lit EqVal;
  std::string EqOp;
  bool HasEq = false;
  std::string InCol;  // the one IN predicate
  std::vector<Lit> In;
  bool HasIn = false;
  // Inclusive ts window: the tightest of every ts bound written (the greatest lower bound,
  // the smallest upper bound). From > To is an empty window.
  int64_t From = 0;
  int64_t To = 0;
  bool HasFrom = false;
  bool HasTo = false;
  bool Latest = false;
  int64_t SampleBy = 0;  // ms, > 0 when set
  std::string Fill;      // "null", "prev", "linear" or empty
  bool Desc = false;
  bool Ordered = false;
  int64_t Offset = 0;
  int64_t Limit = 0;  // 0 = none
  // WHERE vid > '...': the greatest of the ids written (byte order).
  std::string IDAfter;
  bool HasIDAfter = false;
  int64_t Epoch = 0;  // WHERE v_epoch = n (a later one replaces an earlier one)
  bool HasEpoch = false;
  std::optional<GeoFilter> Geo;
  bool OrderByDist = false;
  std::string OrderByColumn;
  // The WHERE can match no row: two entity = or two vid = predicates name different values,
  // the ts window is empty (From > To), or vid = names an id not above the vid > bound.
  // Engines answer nothing without reading.
  bool Unsatisfiable = false;
  friend bool operator==(const Select&, const Select&) = default;
};

// ---- Table definition -----------------------------------------------------------------------

struct CreateTable {
  static constexpr std::string_view kTypeName = "sql.CreateTable";
  std::string Name;
  std::vector<ColDef> Cols;
  bool Mutable = false;
  int64_t RetentionDays = 0;
  bool EntityUUID = false;
  bool Flexible = false;
  bool Sync = false;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};

struct CreateRowsTable {
  static constexpr std::string_view kTypeName = "sql.CreateRowsTable";
  std::string Name;
  std::vector<ColDef> Cols;
  bool Flexible = false;
  std::vector<UniqueDef> Uniques;
  friend bool operator==(const CreateRowsTable&, const CreateRowsTable&) = default;
};

struct CreateKvTable {
  static constexpr std::string_view kTypeName = "sql.CreateKvTable";
  std::string Name;
  std::vector<ColDef> Cols;
  int64_t TTLMs = 0;
  bool Flexible = false;
  friend bool operator==(const CreateKvTable&, const CreateKvTable&) = default;
};

struct CreateUniqueIndex {
  static constexpr std::string_view kTypeName = "sql.CreateUniqueIndex";
  std::string Table;
  std::string Name;
  std::vector<std::string> Cols;
  bool CI = false;
  friend bool operator==(const CreateUniqueIndex&, const CreateUniqueIndex&) = default;
};

struct AlterAddUnique {
  static constexpr std::string_view kTypeName = "sql.AlterAddUnique";
  std::string Table;
  std::string Name;
  std::vector<std::string> Cols;
  bool CI = false;
  friend bool operator==(const AlterAddUnique&, const AlterAddUnique&) = default;
};

struct AlterAdd {
  static constexpr std::string_view kTypeName = "sql.AlterAdd";
  std::string Table;
  ColDef Col;
  friend bool operator==(const AlterAdd&, const AlterAdd&) = default;
};

// ALTER TABLE ... ALTER COLUMN ... SET ...; a clause not written leaves its field empty.
struct AlterSet {
  static constexpr std::string_view kTypeName = "sql.AlterSet";
  std::optional<bool> Indexed;
  std::optional<bool> Calculated;
  std::string Table;
  std::string Col;
  std::optional<ColFill> Fill;
  std::optional<int64_t> StalenessMs;
  friend bool operator==(const AlterSet&, const AlterSet&) = default;
};

struct AlterRename {
  static constexpr std::string_view kTypeName = "sql.AlterRename";
  std::string Table;
  std::string From;
  std::string To;
  friend bool operator==(const AlterRename&, const AlterRename&) = default;
};

struct AlterDrop {
  static constexpr std::string_view kTypeName = "sql.AlterDrop";
  std::string Table;
  std::string Col;
  friend bool operator==(const AlterDrop&, const AlterDrop&) = default;
};

struct AlterFlexible {
  static constexpr std::string_view kTypeName = "sql.AlterFlexible";
  std::string Table;
  bool On = false;
  friend bool operator==(const AlterFlexible&, const AlterFlexible&) = default;
};

struct AlterSync {
  static constexpr std::string_view kTypeName = "sql.AlterSync";
  std::string Table;
  bool On = false;
  friend bool operator==(const AlterSync&, const AlterSync&) = default;
};

struct AlterRetention {
  static constexpr std::string_view kTypeName = "sql.AlterRetention";
  std::string Table;
  int64_t Days = 0;  // 0 = retention off
  friend bool operator==(const AlterRetention&, const AlterRetention&) = default;
};

// ---- Records with one or no field -----------------------------------------------------------

#define VORN_SQL_RECORD0(T)                                  \
  struct T {                                                 \
    static constexpr std::string_view kTypeName = "sql." #T; \
    friend bool operator==(const T&, const T&) = default;    \
  }
#define VORN_SQL_RECORD1(T, F)                               \
  struct T {                                                 \
    static constexpr std::string_view kTypeName = "sql." #T; \
    std::string F;                                           \
    friend bool operator==(const T&, const T&) = default;    \
  }
#define VORN_SQL_RECORD2(T, F1, F2)                          \
  struct T {                                                 \
    static constexpr std::string_view kTypeName = "sql." #T; \
    std::string F1;                                          \
    std::string F2;                                          \
    friend bool operator==(const T&, const T&) = default;    \
  }

VORN_SQL_RECORD1(CreateDatabase, Name);
VORN_SQL_RECORD1(DropDatabase, Name);
VORN_SQL_RECORD2(AlterUserPassword, Name, Pass);
VORN_SQL_RECORD2(AlterUserFlag, Name, Flag);  // Flag: enable, disable, [no]createdb, [no]dropdb
VORN_SQL_RECORD1(DropUser, Name);
VORN_SQL_RECORD0(ShowUsers);
VORN_SQL_RECORD0(ShowDatabases);
VORN_SQL_RECORD1(ShowTablesFrom, DB);
VORN_SQL_RECORD1(ShowRevisionsFrom, DB);
VORN_SQL_RECORD0(ShowSessions);
VORN_SQL_RECORD0(ShowDurability);
VORN_SQL_RECORD0(BeginMigration);
VORN_SQL_RECORD0(CommitMigration);
VORN_SQL_RECORD0(AbortMigration);
VORN_SQL_RECORD0(ShowRevisions);
VORN_SQL_RECORD2(RestoreTable, Table, Name);
VORN_SQL_RECORD2(DropSnapshot, Table, Name);
VORN_SQL_RECORD1(ShowSnapshots, Table);
VORN_SQL_RECORD0(BeginTx);
VORN_SQL_RECORD0(CommitTx);
VORN_SQL_RECORD0(RollbackTx);
VORN_SQL_RECORD1(Listen, Channel);
VORN_SQL_RECORD2(Notify, Channel, Payload);
VORN_SQL_RECORD1(DropTable, Name);
VORN_SQL_RECORD1(Truncate, Table);
VORN_SQL_RECORD0(Checkpoint);
VORN_SQL_RECORD1(Vacuum, Table);
VORN_SQL_RECORD1(ReindexTable, Table);
VORN_SQL_RECORD0(ShowTables);
VORN_SQL_RECORD1(ShowColumns, Table);
VORN_SQL_RECORD1(ShowIndexes, Table);
VORN_SQL_RECORD1(ShowSync, Table);
VORN_SQL_RECORD1(CancelImport, ID);
VORN_SQL_RECORD0(ShowImports);
VORN_SQL_RECORD2(ExportTable, Table, Path);
VORN_SQL_RECORD2(DetachPartition, Table, Name);
VORN_SQL_RECORD1(ShowPartitions, Table);

#undef VORN_SQL_RECORD0
#undef VORN_SQL_RECORD1
#undef VORN_SQL_RECORD2

// ---- Administration records with more fields ------------------------------------------------

struct CreateUser {
  static constexpr std::string_view kTypeName = "sql.CreateUser";
  std::string Name;
  std::string Pass;
  std::string DB;  // empty when DATABASE is not written
  bool Admin = false;
  bool Owner = false;
  bool CreateDB = false;
  bool DropDB = false;
  friend bool operator==(const CreateUser&, const CreateUser&) = default;
};

struct ShowLogs {
  static constexpr std::string_view kTypeName = "sql.ShowLogs";
  int64_t Limit = 0;  // 0 when LIMIT is absent; may be negative here
  friend bool operator==(const ShowLogs&, const ShowLogs&) = default;
};

struct AlterDatabase {
  static constexpr std::string_view kTypeName = "sql.AlterDatabase";
  bool Relaxed = false;
  friend bool operator==(const AlterDatabase&, const AlterDatabase&) = default;
};

struct RecordRevision {
  static constexpr std::string_view kTypeName = "sql.RecordRevision";
  int64_t Revision = 0;
  std::string Script;
  std::string Hash;
  bool Down = false;
  std::string Note;
  friend bool operator==(const RecordRevision&, const RecordRevision&) = default;
};

struct SnapshotTable {
  static constexpr std::string_view kTypeName = "sql.SnapshotTable";
  std::string Table;
  std::string Name;  // empty: the executor chooses
  std::string Note;
  friend bool operator==(const SnapshotTable&, const SnapshotTable&) = default;
};

struct Unlisten {
  static constexpr std::string_view kTypeName = "sql.Unlisten";
  std::string Channel;  // empty with All
  bool All = false;
  friend bool operator==(const Unlisten&, const Unlisten&) = default;
};

// DEALLOCATE [PREPARE] name | ALL: closes the connection's prepared statements.
struct Deallocate {
  static constexpr std::string_view kTypeName = "sql.Deallocate";
  std::string Name;  // empty with All
  bool All = false;
  friend bool operator==(const Deallocate&, const Deallocate&) = default;
};

struct Import {
  static constexpr std::string_view kTypeName = "sql.Import";
  std::string Kind;  // "osm" or "osm_highways"
  std::string Src;
  std::string Table;
  bool AllNodes = false;
  bool AllTags = false;
  friend bool operator==(const Import&, const Import&) = default;
};

struct AttachPartition {
  static constexpr std::string_view kTypeName = "sql.AttachPartition";
  std::string Table;
  std::string Name;
  std::string Path;
  friend bool operator==(const AttachPartition&, const AttachPartition&) = default;
};

// ---- Statement ------------------------------------------------------------------------------

struct Statement;

// An owned, deep-copied value of a type that may be incomplete where the holder is declared.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;  // never null, except after a move
};

struct Profile {
  static constexpr std::string_view kTypeName = "sql.Profile";
  Boxed<Statement> Inner;  // never itself a Profile
  friend bool operator==(const Profile&, const Profile&) = default;
};

using StatementVariant = std::variant<
    // administration
    CreateDatabase, DropDatabase, CreateUser, AlterUserPassword, AlterUserFlag, DropUser, ShowUsers,
    ShowDatabases, ShowTablesFrom, ShowRevisionsFrom, ShowLogs, ShowSessions, AlterDatabase,
    ShowDurability,
    // migrations, revisions, snapshots
    BeginMigration, CommitMigration, AbortMigration, RecordRevision, ShowRevisions, SnapshotTable,
    RestoreTable, DropSnapshot, ShowSnapshots,
    // transactions, LISTEN/NOTIFY, PROFILE, prepared statements
    BeginTx, CommitTx, RollbackTx, Listen, Unlisten, Notify, Profile, Deallocate,
    // table DDL
    CreateTable, CreateRowsTable, CreateKvTable, CreateUniqueIndex, AlterAddUnique, AlterAdd,
    AlterSet, AlterRename, AlterDrop, AlterFlexible, AlterSync, AlterRetention, DropTable, Truncate,
    Checkpoint, Vacuum, ReindexTable, ShowTables, ShowColumns, ShowIndexes, ShowSync,
    // imports and packages
    Import, CancelImport, ShowImports, ExportTable, AttachPartition, DetachPartition,
    ShowPartitions,
    // data statements
    Insert, Update, Delete, Atomic, Select>;

// One parsed statement: exactly one of the records above. Dispatch with std::visit or
// std::get_if<T>(&stmt).
struct Statement : StatementVariant {
  using StatementVariant::StatementVariant;
  Statement() = default;
  const StatementVariant& AsVariant() const { return *this; }
  StatementVariant& AsVariant() { return *this; }
  friend bool operator==(const Statement& a, const Statement& b) {
    return a.AsVariant() == b.AsVariant();
  }
};

// The record's type name for %T messages ("sql.Select").
inline std::string_view TypeName(const Statement& s) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTypeName; },
                    s.AsVariant());
}
inline std::string_view TypeName(const DataStatement& s) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTypeName; }, s);
}

}  // namespace vorn::sql
