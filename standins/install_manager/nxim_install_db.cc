#include "standins/install_manager/nxim_install_db.h"

#include <time.h>

#include "foundation/files/file_utils.h"
#include "stores/install_db/ruv_db_communicator.h"
#include "stores/install_db/ruv_sqlite_wrapper.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"
#include "workflows/stores_access/operation_records.h"

namespace nxim_standin {
namespace {

// The meta key that marks a removal in progress.
constexpr const char* kRemovalKey = operation_records::kRemovalPendingKey;
// The library's own table of opened stages, made when first needed.
constexpr const char* kStageTable =
    "CREATE TABLE IF NOT EXISTS nxim_stage_info ( SAPCode TEXT, Stage TEXT, Folder TEXT, "
    "constraint pk PRIMARY KEY (Stage) )";
constexpr const char* kProductTables[] = {
    "product_installation_info", "product_installation_meta_info", "package_installation_info"};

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
  ~InstallDb() {
    if (open_)
      (void)wrapper_.executeGeneralSQLQueryWithCallbackAndContext("ROLLBACK", {}, nullptr);
  }
  // `readOnly` opens an existing database only, without making anything.
  bool open(bool readOnly = false) {
    std::string path = RUVWrapper::RUVDBCommunicator::DefaultDbPath();
    if (path.empty()) return false;
    std::string folder = path.substr(0, path.rfind('/'));
    if (!readOnly && !VORERaruz::FileUtils::CreateDirectoryAtPathEx(folder, nullptr, false))
      return false;
    open_ = wrapper_.initWithDBPath(path.c_str(), readOnly ? 0 : 1) &&
            wrapper_.beginTransction("NXIM");
    return open_;
  }
  bool run(const std::string& sql, const std::vector<std::string>& parameters,
           std::vector<velna::stores::SqlRow>* rows = nullptr) {
    return wrapper_.executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, rows);
  }
  bool put(const char* table, const RUVColumnMap& values) {
    return wrapper_.insertOrReplaceRecordWithMapIntoTable(values, table);
  }
  bool drop(const std::string& sapCode, const std::string& version, const std::string& family) {
    bool ok = true;
    for (const char* table : kProductTables) {
      ok = ok && run(std::string("DELETE FROM ") + table +
                         " WHERE SAPCode = ? AND ProductVersion = ? AND ProcessorFamily = ?",
                     {sapCode, version, family});
    }
    return ok;
  }
  bool action(const std::string& sapCode, const std::string& version, const std::string& family,
              const char* what) {
    return put("user_action_info", {{"SAPCode", sapCode},
                                    {"ProductVersion", version},
                                    {"ProcessorFamily", family},
                                    {"Action", what},
                                    {"TimeOfAction", Now()}});
  }
  bool commit() {
    if (!open_ || !wrapper_.endTransaction("NXIM")) return false;
    open_ = false;
    return true;
  }

 private:
  RUVSqliteWrapper wrapper_;
  bool open_ = false;
};

std::string Text(const velna::stores::SqlRow& row, size_t column) {
  return column < row.values.size() && row.values[column] ? *row.values[column] : "";
}

bool QueryInstalls(InstallDb& db, const std::string& sapCode,
                   std::vector<InstalledProduct>& out) {
  out.clear();
  std::vector<velna::stores::SqlRow> rows;
  if (!db.run("SELECT d.ProductVersion, d.ProcessorFamily, d.Value, "
              "(SELECT COUNT(*) FROM product_installation_meta_info m WHERE m.SAPCode = "
              "d.SAPCode AND m.ProductVersion = d.ProductVersion AND m.ProcessorFamily = "
              "d.ProcessorFamily AND m.Key = ?) FROM product_installation_meta_info d WHERE "
              "d.SAPCode = ? AND d.Key = 'InstallDir' ORDER BY d.ProductVersion",
              {kRemovalKey, sapCode}, &rows)) {
    return false;
  }
  for (const velna::stores::SqlRow& row : rows) {
    InstalledProduct product{sapCode, Text(row, 0), Text(row, 1), Text(row, 2),
                             Text(row, 3) != "0"};
    if (!product.folder.empty()) out.push_back(product);
  }
  return true;
}

bool QueryStages(InstallDb& db, const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  std::vector<velna::stores::SqlRow> rows;
  if (!db.run("SELECT Stage, Folder FROM nxim_stage_info WHERE SAPCode = ? ORDER BY Stage",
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
  if (!VORERaruz::FileUtils::PathExists(RUVWrapper::RUVDBCommunicator::DefaultDbPath())) {
    return true;
  }
  InstallDb db;
  return db.open(true) && query(db) && db.commit();
}

}  // namespace

std::string FamilyOf(const std::string& platform) {
  return NXRUVDBHelper::getProcessorFamily(platform) == 0 ? "32Bit" : "64Bit";
}

bool ReadInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out) {
  InstallDb db;
  return db.open() && QueryInstalls(db, sapCode, out) && db.commit();
}

bool PeekInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out) {
  out.clear();
  return Peek([&](InstallDb& db) { return QueryInstalls(db, sapCode, out); });
}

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

bool CommitInstall(const StageStamp& stamp, std::string& error) {
  const std::string family = FamilyOf(stamp.platform);
  std::vector<InstalledProduct> previous;
  InstallDb db;
  bool ok = db.open() && QueryInstalls(db, stamp.sapCode, previous);
  for (const InstalledProduct& old : previous) {
    if (old.folder == stamp.folder) ok = ok && db.drop(old.sapCode, old.version, old.family);
  }
  ok = ok && db.put("product_installation_info", {{"SAPCode", stamp.sapCode},
                                                  {"ProductVersion", stamp.version},
                                                  {"ProcessorFamily", family},
                                                  {"Status", "1"}});
  const std::pair<const char*, std::string> meta[] = {
      {"InstallDir", stamp.folder},       {"Name", stamp.name},
      {"InstallLang", stamp.language},    {"Platform", stamp.platform},
      {"BaseVersion", stamp.baseVersion}, {"AppLaunch", stamp.appLaunch}};
  for (const auto& [key, value] : meta) {
    ok = ok && db.put("product_installation_meta_info", {{"SAPCode", stamp.sapCode},
                                                         {"ProductVersion", stamp.version},
                                                         {"ProcessorFamily", family},
                                                         {"Key", key},
                                                         {"Value", value}});
  }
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
  const bool ok = db.open() && db.run(kStageTable, {}) &&
                  db.run(
                      "INSERT OR REPLACE INTO nxim_stage_info (SAPCode, Stage, Folder) "
                      "VALUES (?, ?, ?)",
                      {sapCode, opened.stage, opened.folder}) &&
                  db.commit();
  if (!ok) error = "cannot record the stage " + opened.stage;
  return ok;
}

bool ReadStages(const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  InstallDb db;
  return db.open() && db.run(kStageTable, {}) && QueryStages(db, sapCode, out) && db.commit();
}

bool PeekStages(const std::string& sapCode, std::vector<OpenedStage>& out) {
  out.clear();
  return Peek([&](InstallDb& db) {
    std::vector<velna::stores::SqlRow> tables;
    return db.run(
               "SELECT name FROM sqlite_master WHERE type = 'table' AND "
               "name = 'nxim_stage_info'",
               {}, &tables) &&
           (tables.empty() || QueryStages(db, sapCode, out));
  });
}

bool ForgetStage(const std::string& stage) {
  InstallDb db;
  return db.open() && db.run(kStageTable, {}) &&
         db.run("DELETE FROM nxim_stage_info WHERE Stage = ?", {stage}) && db.commit();
}

bool MarkRemoval(const InstalledProduct& product, std::string& error) {
  InstallDb db;
  const bool ok = db.open() &&
                  db.put("product_installation_meta_info", {{"SAPCode", product.sapCode},
                                                            {"ProductVersion", product.version},
                                                            {"ProcessorFamily", product.family},
                                                            {"Key", kRemovalKey},
                                                            {"Value", "1"}}) &&
                  db.commit();
  if (!ok) error = "cannot mark the removal of " + product.sapCode + " " + product.version;
  return ok;
}

bool DropRecords(const InstalledProduct& product, std::string& error) {
  InstallDb db;
  const bool ok = db.open() && db.drop(product.sapCode, product.version, product.family) &&
                  db.action(product.sapCode, product.version, product.family, "uninstall") &&
                  db.commit();
  if (!ok) error = "cannot remove the records of " + product.sapCode + " " + product.version;
  return ok;
}

}  // namespace nxim_standin
