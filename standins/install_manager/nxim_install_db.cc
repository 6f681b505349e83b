/*
 * Keeps installed products, opened stages and removals in progress in the install database. The
 * functions that touch it build a local InstallDb, chain their statements with && and commit last,
 * so a failing step leaves the database as it was. A removal is held in two places, as a row of
 * nxim_removal_info and as a mark on the product's record, and the helpers match the two by
 * version, family, folder and tree. An install that writes over a marked record first moves the
 * mark's information into the table. The Peek functions open read only and make nothing, while the
 * Read functions open read-write.
 */
#include "standins/install_manager/nxim_install_db.h"

#include <time.h>

#include <algorithm>

#include "foundation/files/file_utils.h"
#include "stores/install_db/ruv_db_communicator.h"
#include "stores/install_db/ruv_sqlite_wrapper.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"
#include "workflows/stores_access/operation_records.h"

namespace nxim_standin {
namespace {

// The meta key that marks a removal in progress.
constexpr const char* kRemovalKey = operation_records::kRemovalPendingKey;
// The meta key of the identity of the tree installed in the record's folder.
constexpr const char* kTreeKey = "NXIMTree";
// The library's own table of opened stages, made when first needed.
constexpr const char* kStageTable = operation_records::kStageTable;
// The library's own table of removals begun and not ended, made when first
// needed.
constexpr const char* kRemovalTable =
    "CREATE TABLE IF NOT EXISTS nxim_removal_info ( SAPCode TEXT, ProductVersion TEXT, "
    "ProcessorFamily TEXT, Folder TEXT, Entry TEXT, Tree TEXT, "
    "constraint pk PRIMARY KEY (Folder, Entry) )";
// The tables InstallDb::drop clears for one SAP code, version and family. user_action_info is not
// among them, so the history of installs and uninstalls outlives the records.
constexpr const char* kProductTables[] = {
    "product_installation_info", "product_installation_meta_info", "package_installation_info"};

// The current time in UTC, not local time. With a four-digit year the text takes 19 characters and
// its terminator, well within the 32 bytes.
std::string Now() {
  char text[32];
  time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The install database, opened read-write inside one transaction; a change
// that is not committed is rolled back.
class InstallDb {
 public:
  // Rolls back whatever commit() did not end. The functions below rely on this: they return at the
  // first failed step without undoing the earlier ones themselves.
  ~InstallDb() {
    if (open_)
      (void)wrapper_.executeGeneralSQLQueryWithCallbackAndContext("ROLLBACK", {}, nullptr);
  }
  // `readOnly` opens an existing database only, without making anything.
  bool open(bool readOnly = false) {
    std::string path = RUVWrapper::RUVDBCommunicator::DefaultDbPath();
    if (path.empty()) return false;
    // The path up to its last slash: the folder that must exist before SQLite can create the
    // database file in it.
    std::string folder = path.substr(0, path.rfind('/'));
    if (!readOnly && !VORERaruz::FileUtils::CreateDirectoryAtPathEx(folder, nullptr, false))
      return false;
    // True only once the transaction has begun, so that the destructor does not roll back one that
    // was never started.
    open_ = wrapper_.initWithDBPath(path.c_str(), readOnly ? 0 : 1) &&
            wrapper_.beginTransction("NXIM");
    return open_;
  }
  // The parameters are bound to the question marks of `sql` in order. Statements whose result does
  // not matter leave `rows` null.
  bool run(const std::string& sql, const std::vector<std::string>& parameters,
           std::vector<velna::stores::SqlRow>* rows = nullptr) {
    return wrapper_.executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, rows);
  }
  // Writes one row given by column name; a row already there under the same key is replaced, which
  // lets an install be recorded again over itself.
  bool put(const char* table, const RUVColumnMap& values) {
    return wrapper_.insertOrReplaceRecordWithMapIntoTable(values, table);
  }
  // Stops at the first table that fails and returns false. Rows already deleted from earlier
  // tables come back with the rollback, provided the caller then does not commit.
  bool drop(const std::string& sapCode, const std::string& version, const std::string& family) {
    bool ok = true;
    for (const char* table : kProductTables) {
      ok = ok && run(std::string("DELETE FROM ") + table +
                         " WHERE SAPCode = ? AND ProductVersion = ? AND ProcessorFamily = ?",
                     {sapCode, version, family});
    }
    return ok;
  }
  // Notes what was done to the product in user_action_info, within the same transaction as the
  // change itself, so neither is kept without the other.
  bool action(const std::string& sapCode, const std::string& version, const std::string& family,
              const char* what) {
    return put("user_action_info", {{"SAPCode", sapCode},
                                    {"ProductVersion", version},
                                    {"ProcessorFamily", family},
                                    {"Action", what},
                                    {"TimeOfAction", Now()}});
  }
  // Fails when no transaction is open, so a second call returns false. When ending the transaction
  // fails, open_ stays true and the destructor still rolls back.
  bool commit() {
    if (!open_ || !wrapper_.endTransaction("NXIM")) return false;
    open_ = false;
    return true;
  }

 private:
  RUVSqliteWrapper wrapper_;
  bool open_ = false;
};

// A column that is missing and one that is NULL both read as empty. Where the difference matters,
// as for the removal mark, the caller has to test has_value() itself.
std::string Text(const velna::stores::SqlRow& row, size_t column) {
  return column < row.values.size() && row.values[column] ? *row.values[column] : "";
}

// The records of `sapCode` that have an install folder, with the value of
// their removal mark in `marks` (empty where there is none), by index.
bool QueryInstalls(InstallDb& db, const std::string& sapCode,
                   std::vector<InstalledProduct>& out,
                   std::vector<std::string>* marks = nullptr) {
  out.clear();
  if (marks != nullptr) marks->clear();
  std::vector<velna::stores::SqlRow> rows;
  // A subquery used twice in the select list, for the removal mark and for the tree. It yields
  // NULL when the record lacks that key, so a record without a mark or a tree is still returned,
  // which an inner join would leave out.
  const std::string value =
      "(SELECT m.Value FROM product_installation_meta_info m WHERE m.SAPCode = d.SAPCode AND "
      "m.ProductVersion = d.ProductVersion AND m.ProcessorFamily = d.ProcessorFamily AND "
      "m.Key = ?)";
  // The parameters follow the order of the question marks: the two keys in the select list come
  // before the SAP code of the WHERE clause. The row's columns are 0 version, 1 family, 2 folder,
  // 3 removal mark and 4 tree.
  if (!db.run("SELECT d.ProductVersion, d.ProcessorFamily, d.Value, " + value + ", " + value +
                  " FROM product_installation_meta_info d WHERE d.SAPCode = ? AND d.Key = "
                  "'InstallDir' ORDER BY d.ProductVersion",
              {kRemovalKey, kTreeKey, sapCode}, &rows)) {
    return false;
  }
  for (const velna::stores::SqlRow& row : rows) {
    // The mark's presence counts, not its text: a mark with an empty value still makes the removal
    // pending. Its entry in `marks` is then empty just as for an unmarked record, so
    // removalPending is what tells them apart.
    const bool marked = row.values.size() > 3 && row.values[3].has_value();
    InstalledProduct product{sapCode,      Text(row, 0), Text(row, 1),
                             Text(row, 2), marked,       Text(row, 4)};
    // Skipped before either list grows, so that `out` and `marks` keep the same indexes.
    if (product.folder.empty()) continue;
    out.push_back(product);
    if (marks != nullptr) marks->push_back(marked ? Text(row, 3) : "");
  }
  return true;
}

// The folder a removal mark of `product` (its value `mark`) was set for:
// the folder it names, or the record's own for the mark of an earlier
// library.
std::string MarkedFolder(const InstalledProduct& product, const std::string& mark) {
  // A mark counts as a folder when it is an absolute path. For a record in "/Apps/New", the mark
  // "/Apps/Old" gives "/Apps/Old", while a mark such as "1" gives "/Apps/New".
  return !mark.empty() && mark[0] == '/' ? mark : product.folder;
}

// Creates the table when it is missing, so it needs a database opened for writing and cannot be
// used under Peek.
bool QueryRemovals(InstallDb& db, const std::string& sapCode,
                   std::vector<PendingRemoval>& out) {
  out.clear();
  std::vector<velna::stores::SqlRow> rows;
  if (!db.run(kRemovalTable, {}) ||
      !db.run("SELECT ProductVersion, ProcessorFamily, Folder, Entry, Tree FROM "
              "nxim_removal_info WHERE SAPCode = ? ORDER BY Folder, Entry",
              {sapCode}, &rows)) {
    return false;
  }
  for (const velna::stores::SqlRow& row : rows) {
    out.push_back(
        {sapCode, Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3), Text(row, 4)});
  }
  return true;
}

// Whether `removal` is one of `product`'s own: of its version and family.
bool IsRemovalOf(const PendingRemoval& removal, const InstalledProduct& product) {
  return removal.version == product.version && removal.family == product.family;
}

// Whether the record `product`, marked `mark`, is still the record of the
// tree of `removal`: marked for its folder, with its tree.
bool RecordIsOf(const InstalledProduct& product, const std::string& mark,
                const PendingRemoval& removal) {
  // Version and family alone are not enough: the same version may have been installed again since
  // the removal began, with another tree or in another folder. Such a record belongs to the new
  // install and must survive the end of the old removal.
  return product.removalPending && IsRemovalOf(removal, product) &&
         MarkedFolder(product, mark) == removal.folder && product.tree == removal.tree;
}

// The removals of `sapCode` in the table, and those an earlier library
// marked on a record only.
bool QueryAllRemovals(InstallDb& db, const std::string& sapCode,
                      std::vector<PendingRemoval>& out) {
  std::vector<InstalledProduct> installs;
  std::vector<std::string> marks;
  // The table comes first: QueryRemovals clears `out` and fills it, and the loop below then adds
  // what only the records know.
  if (!QueryRemovals(db, sapCode, out) || !QueryInstalls(db, sapCode, installs, &marks)) {
    return false;
  }
  for (size_t i = 0; i < installs.size(); ++i) {
    const InstalledProduct& install = installs[i];
    if (!install.removalPending) continue;
    const std::string folder = MarkedFolder(install, marks[i]);
    // The entry is left out of the comparison because MoveRemoval may have changed it. Comparing
    // it with the derived name would list the same removal twice.
    const bool kept = std::any_of(out.begin(), out.end(), [&](const PendingRemoval& removal) {
      return IsRemovalOf(removal, install) && removal.folder == folder;
    });
    if (!kept) {
      // A mark holds no entry name, so the one RemovalPath derives from the folder is assumed.
      out.push_back({sapCode, install.version, install.family, folder,
                     NameOf(RemovalPath(folder)), install.tree});
    }
  }
  return true;
}

// Keeps the removals pending on the record `product` (marked `mark`) on
// their own, in the table, and takes the mark off the record: an install
// is about to write over it.
bool KeepRemovalApart(InstallDb& db, const InstalledProduct& product, const std::string& mark) {
  const std::string folder = MarkedFolder(product, mark);
  // The NOT EXISTS guard, fed by the last four parameters, leaves alone a row this product already
  // has for the folder, whatever its entry; a second row with the derived entry would stand for
  // the same removal. OR IGNORE covers a clash on the primary key (Folder, Entry) with another
  // product's row. The mark is deleted only after this has succeeded, so the removal is not lost
  // between the two steps.
  return db.run(kRemovalTable, {}) &&
         db.run(
             "INSERT OR IGNORE INTO nxim_removal_info (SAPCode, ProductVersion, "
             "ProcessorFamily, Folder, Entry, Tree) SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS "
             "(SELECT 1 FROM nxim_removal_info WHERE SAPCode = ? AND ProductVersion = ? AND "
             "ProcessorFamily = ? AND Folder = ?)",
             {product.sapCode, product.version, product.family, folder,
              NameOf(RemovalPath(folder)), product.tree, product.sapCode, product.version,
              product.family, folder}) &&
         db.run(
             "DELETE FROM product_installation_meta_info WHERE SAPCode = ? AND "
             "ProductVersion = ? AND ProcessorFamily = ? AND Key = ?",
             {product.sapCode, product.version, product.family, kRemovalKey});
}

// Fails when the stage table does not exist. ReadStages therefore creates it first, and
// PeekStages, which cannot write, looks for it first.
bool QueryStages(InstallDb& db, const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  std::vector<velna::stores::SqlRow> rows;
  if (!db.run(std::string("SELECT Stage, Folder FROM ") + kStageTable +
                  " WHERE SAPCode = ? ORDER BY Stage",
              {sapCode}, &rows)) {
    return false;
  }
  for (const velna::stores::SqlRow& row : rows) out.push_back({Text(row, 0), Text(row, 1)});
  return true;
}

// Runs `query` on the install database opened read only; without a
// database (none is made) there is nothing to read.
template <typename Query>
bool Peek(const Query& query) {
  // Success without running `query`: the caller must have emptied its result beforehand, or old
  // contents would pass for an answer.
  if (!VORERaruz::FileUtils::PathExists(RUVWrapper::RUVDBCommunicator::DefaultDbPath())) {
    return true;
  }
  InstallDb db;
  return db.open(true) && query(db) && db.commit();
}

}  // namespace

// A result of 0 from the helper means 32-bit, and every other value is taken as 64-bit. The text
// is part of the key of the product's rows, so another spelling would no longer find them.
std::string FamilyOf(const std::string& platform) {
  return NXRUVDBHelper::getProcessorFamily(platform) == 0 ? "32Bit" : "64Bit";
}

// Opens read-write, which makes the database's folder if need be. PeekInstalls gives the same list
// without that.
bool ReadInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out) {
  InstallDb db;
  return db.open() && QueryInstalls(db, sapCode, out) && db.commit();
}

bool PeekInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out) {
  // Needed here although QueryInstalls clears too: without a database Peek succeeds and never
  // reaches it.
  out.clear();
  return Peek([&](InstallDb& db) { return QueryInstalls(db, sapCode, out); });
}

// Returns an empty string for a missing key, an empty value and a database that cannot be read
// alike, so the caller cannot tell these apart.
std::string ReadMeta(const InstalledProduct& product, const char* key) {
  InstallDb db;
  std::vector<velna::stores::SqlRow> rows;
  if (!db.open() ||
      !db.run("SELECT Value FROM product_installation_meta_info WHERE SAPCode = ? "
              "AND ProductVersion = ? AND ProcessorFamily = ? AND Key = ?",
              {product.sapCode, product.version, product.family, key}, &rows)) {
    return "";
  }
  (void)db.commit();
  return rows.empty() ? "" : Text(rows[0], 0);
}

// Replaces the records of whatever occupied the folder with those of the new install, in one
// transaction: either the old records stay whole or the new ones are complete.
bool CommitInstall(const StageStamp& stamp, std::string& error) {
  const std::string family = FamilyOf(stamp.platform);
  std::vector<InstalledProduct> previous;
  std::vector<std::string> marks;
  InstallDb db;
  // Read before anything is written, so `previous` holds the old records and not the one being
  // made.
  bool ok = db.open() && QueryInstalls(db, stamp.sapCode, previous, &marks);
  for (size_t i = 0; ok && i < previous.size(); ++i) {
    const InstalledProduct& old = previous[i];
    // Two ways to be written over. Installing 2.0 into the folder of 1.0 replaces the 1.0 record
    // through its folder; installing 1.0 again into another folder replaces it through its version
    // and family, since the new rows have the same key.
    const bool replaced =
        old.folder == stamp.folder || (old.version == stamp.version && old.family == family);
    // Must come before the drop, which deletes the mark along with the other meta rows and would
    // lose the pending removal. In the case without a drop, the old mark would otherwise stay on
    // the new install's record, as none of the rows written below replaces it.
    if (replaced && old.removalPending) ok = KeepRemovalApart(db, old, marks[i]);
    if (old.folder == stamp.folder) ok = ok && db.drop(old.sapCode, old.version, old.family);
  }
  ok = ok && db.put("product_installation_info", {{"SAPCode", stamp.sapCode},
                                                  {"ProductVersion", stamp.version},
                                                  {"ProcessorFamily", family},
                                                  {"Status", "1"}});
  // InstallDir is the key QueryInstalls selects by, so a product without it would not be listed.
  // The tree is what RecordIsOf later compares to tell this install from an earlier one of the
  // same version.
  const std::pair<const char*, std::string> meta[] = {{"InstallDir", stamp.folder},
                                                      {"Name", stamp.name},
                                                      {"InstallLang", stamp.language},
                                                      {"Platform", stamp.platform},
                                                      {"BaseVersion", stamp.baseVersion},
                                                      {"AppLaunch", stamp.appLaunch},
                                                      {kTreeKey, stamp.tree}};
  for (const auto& [key, value] : meta) {
    ok = ok && db.put("product_installation_meta_info", {{"SAPCode", stamp.sapCode},
                                                         {"ProductVersion", stamp.version},
                                                         {"ProcessorFamily", family},
                                                         {"Key", key},
                                                         {"Value", value}});
  }
  // Filed under the base version, not the installed one: with base 25.0 and version 25.1, the row
  // belongs to 25.0 and has the value 25.1. Having no InstallDir of its own, this row does not
  // make QueryInstalls list 25.0 as installed.
  if (!stamp.baseVersion.empty()) {
    ok = ok && db.put("product_installation_meta_info", {{"SAPCode", stamp.sapCode},
                                                         {"ProductVersion", stamp.baseVersion},
                                                         {"ProcessorFamily", family},
                                                         {"Key", "LatestInstalledVersion"},
                                                         {"Value", stamp.version}});
  }
  ok = ok && db.put("package_installation_info", {{"SAPCode", stamp.sapCode},
                                                  {"ProductVersion", stamp.version},
                                                  {"ProcessorFamily", family},
                                                  {"PackageName", stamp.package},
                                                  {"PackageVersion", stamp.version}});
  ok = ok && db.action(stamp.sapCode, stamp.version, family, "install") && db.commit();
  if (!ok) error = "cannot record the install of " + stamp.sapCode + " " + stamp.version;
  return ok;
}

bool RecordStage(const std::string& sapCode, const OpenedStage& opened, std::string& error) {
  InstallDb db;
  // The table is created on demand in the same transaction, so the first stage recorded needs no
  // earlier setup.
  const bool ok = db.open() && db.run(operation_records::StageTableSchema(), {}) &&
                  db.run(std::string("INSERT OR REPLACE INTO ") + kStageTable +
                             " (SAPCode, Stage, Folder) VALUES (?, ?, ?)",
                         {sapCode, opened.stage, opened.folder}) &&
                  db.commit();
  if (!ok) error = "cannot record the stage " + opened.stage;
  return ok;
}

bool ReadStages(const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  InstallDb db;
  return db.open() && db.run(operation_records::StageTableSchema(), {}) &&
         QueryStages(db, sapCode, out) && db.commit();
}

bool PeekStages(const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  return Peek([&](InstallDb& db) {
    std::vector<velna::stores::SqlRow> tables;
    // A read-only database cannot be given the table, so its absence is checked in sqlite_master
    // and counts as no stages rather than as a failure.
    return db.run("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                  {kStageTable}, &tables) &&
           (tables.empty() || QueryStages(db, sapCode, out));
  });
}

// Deletes by the stage alone, without a SAP code. A stage that was not recorded is no error, so
// the call may be repeated.
bool ForgetStage(const std::string& stage) {
  InstallDb db;
  return db.open() && db.run(operation_records::StageTableSchema(), {}) &&
         db.run(std::string("DELETE FROM ") + kStageTable + " WHERE Stage = ?", {stage}) &&
         db.commit();
}

bool ReadRemovals(const std::string& sapCode, std::vector<PendingRemoval>& out) {
  InstallDb db;
  return db.open() && QueryAllRemovals(db, sapCode, out) && db.commit();
}

// Writes the table row and the record's mark together. The mark's value is the folder, which is
// how MarkedFolder and RecordIsOf later connect the record with this removal.
bool MarkRemoval(const PendingRemoval& removal, std::string& error) {
  InstallDb db;
  const bool ok =
      db.open() && db.run(kRemovalTable, {}) &&
      db.run(
          "INSERT OR REPLACE INTO nxim_removal_info (SAPCode, ProductVersion, ProcessorFamily, "
          "Folder, Entry, Tree) VALUES (?, ?, ?, ?, ?, ?)",
          {removal.sapCode, removal.version, removal.family, removal.folder, removal.entry,
           removal.tree}) &&
      db.put("product_installation_meta_info", {{"SAPCode", removal.sapCode},
                                                {"ProductVersion", removal.version},
                                                {"ProcessorFamily", removal.family},
                                                {"Key", kRemovalKey},
                                                {"Value", removal.folder}}) &&
      db.commit();
  if (!ok) error = "cannot mark the removal of " + removal.sapCode + " " + removal.version;
  return ok;
}

// Changes the entry name of a recorded removal, found by its folder and old entry. `removal`
// itself is not changed, so later calls must be given the new entry or they will not find the row.
// An UPDATE that matches no row still succeeds, while a new name already taken in that folder
// breaks the primary key and fails.
bool MoveRemoval(const PendingRemoval& removal, const std::string& entry, std::string& error) {
  InstallDb db;
  const bool ok =
      db.open() && db.run(kRemovalTable, {}) &&
      db.run("UPDATE nxim_removal_info SET Entry = ? WHERE Folder = ? AND Entry = ?",
             {entry, removal.folder, removal.entry}) &&
      db.commit();
  if (!ok) error = "cannot note the removal of " + removal.sapCode + " " + removal.version;
  return ok;
}

// Forgets `removal` in `db`; `dropRecords` also drops the product's records
// when they are still those of the removal's tree (`dropped`), else only
// takes the mark off them.
bool ForgetRemoval(InstallDb& db, const PendingRemoval& removal, bool dropRecords,
                   bool& dropped) {
  dropped = false;
  std::vector<InstalledProduct> installs;
  std::vector<std::string> marks;
  // The row goes first and unconditionally; what happens to the product's record is decided
  // separately below, because a newer install may own it by now.
  if (!db.run(kRemovalTable, {}) ||
      !db.run("DELETE FROM nxim_removal_info WHERE Folder = ? AND Entry = ?",
              {removal.folder, removal.entry}) ||
      !QueryInstalls(db, removal.sapCode, installs, &marks)) {
    return false;
  }
  for (size_t i = 0; i < installs.size(); ++i) {
    if (!RecordIsOf(installs[i], marks[i], removal)) continue;
    // Set before the statements have run, so the value means something only when the whole call,
    // commit included, succeeds.
    dropped = dropRecords;
    return dropRecords
               ? db.drop(removal.sapCode, removal.version, removal.family) &&
                     db.action(removal.sapCode, removal.version, removal.family, "uninstall")
               : db.run(
                     "DELETE FROM product_installation_meta_info WHERE SAPCode = ? "
                     "AND ProductVersion = ? AND ProcessorFamily = ? AND Key = ?",
                     {removal.sapCode, removal.version, removal.family, kRemovalKey});
  }
  // No record belongs to the removed tree any more, for instance after KeepRemovalApart took the
  // mark off for a new install. Forgetting the table row was then all there was to do, and
  // `dropped` stays false.
  return true;
}

// Takes a removal back: the product's records stay and lose only their mark, so `dropped` has no
// use here.
bool UnmarkRemoval(const PendingRemoval& removal, std::string& error) {
  InstallDb db;
  bool dropped = false;
  const bool ok = db.open() && ForgetRemoval(db, removal, false, dropped) && db.commit();
  if (!ok) error = "cannot take back the removal of " + removal.sapCode + " " + removal.version;
  return ok;
}

// Ends a removal and drops the records if they are still its own. `dropped` is not written when
// the database cannot be opened, so it should be read only after a return of true.
bool EndRemoval(const PendingRemoval& removal, bool& dropped, std::string& error) {
  InstallDb db;
  const bool ok = db.open() && ForgetRemoval(db, removal, true, dropped) && db.commit();
  if (!ok) error = "cannot remove the records of " + removal.sapCode + " " + removal.version;
  return ok;
}

// Drops the records whatever their mark or tree, unlike EndRemoval, and leaves rows of
// nxim_removal_info in place.
bool DropRecords(const InstalledProduct& product, std::string& error) {
  InstallDb db;
  const bool ok = db.open() && db.drop(product.sapCode, product.version, product.family) &&
                  db.action(product.sapCode, product.version, product.family, "uninstall") &&
                  db.commit();
  if (!ok) error = "cannot remove the records of " + product.sapCode + " " + product.version;
  return ok;
}

}  // namespace nxim_standin
