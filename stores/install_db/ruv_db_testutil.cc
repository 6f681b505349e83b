/*
 * Builds install databases for tests, one way per schema age. Old layouts are written with literal
 * SQL over a FixtureDb, since the wrapper creates only the newest tables; current ones come from
 * the wrapper itself, so they match what it expects. Both builders make the parent folder first
 * and close their connection before returning, so a test can open the file at once.
 */
#include "stores/install_db/ruv_db_testutil.h"

#include <gtest/gtest.h>

#include "stores/install_db/ruv_sqlite_wrapper.h"
#include "testing/temp_dir.h"

namespace velna::stores::testing {

FixtureDb::FixtureDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
FixtureDb::~FixtureDb() { sqlite3_close(db_); }

int FixtureDb::Exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::string FixtureDb::One(const std::string& sql) {
  // Stays as it is when the query yields no row or fails to run, so the two look the same to the
  // caller.
  std::string out = "<none>";
  sqlite3_exec(
      db_, sql.c_str(),
      [](void* context, int, char** values, char**) {
        *static_cast<std::string*>(context) = values[0] ? values[0] : "<null>";
        // A nonzero return makes sqlite3_exec stop, so later rows cannot overwrite the first.
        return 1;
      },
      &out, nullptr);
  return out;
}

void BuildOldInstallDb(const std::string& path, int version, const std::string& skipTable) {
  // The tables have no processor family column, and four of them carry the index names the upgrade
  // drops. Each row mentions product VRDR 1.0, so a test can follow it through the rebuild.
  struct Table {
    const char* name;
    const char* create;
    const char* row;
  } tables[] = {
      {"product_installation_info",
       "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion "
       "varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion) );"
       "CREATE INDEX ProductInstallationInfo_index_all ON product_installation_info (SAPCode);",
       "INSERT INTO product_installation_info VALUES ('VRDR', '1.0', 1);"},
      {"package_installation_info",
       "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion "
       "varchar(36), PackageName varchar(36), PackageVersion varchar(36) );"
       "CREATE INDEX PackageInstallationInfo_index_all ON package_installation_info (SAPCode);",
       "INSERT INTO package_installation_info VALUES ('VRDR', '1.0', 'core', '1.0.1');"},
      {"product_installation_meta_info",
       "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
       "varchar(36), Key TEXT, Value TEXT );"
       "CREATE INDEX ProductInstallationMetaInfo_index_all ON product_installation_meta_info "
       "(SAPCode);",
       "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1.0', 'Name', 'Pro');"},
      {"package_installation_meta_info",
       "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
       "varchar(36), PackageName varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT "
       ");"
       "CREATE INDEX PackageInstallationMetaInfo_index_all ON package_installation_meta_info "
       "(SAPCode);",
       "INSERT INTO package_installation_meta_info VALUES ('VRDR', '1.0', 'core', '1.0.1', "
       "'k', "
       "'v');"},
      {"product_reference_info",
       "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
       "ReferencingSAPCode varchar(36), ReferencingProductVersion varchar(36), Type varchar );",
       "INSERT INTO product_reference_info VALUES ('VRDR', '1.0', 'ZEP', '2.0', 'dep');"},
      {"Package_reference_info",
       "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion "
       "varchar(36), SAPCode varchar(36), ProductVersion varchar(36), Type TEXT );",
       "INSERT INTO Package_reference_info VALUES ('core', '1.0.1', 'VRDR', '1.0', 'own');"},
      {"user_action_info",
       "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36), "
       "Action "
       "TEXT, TimeOfAction TEXT );",
       "INSERT INTO user_action_info VALUES ('VRDR', '1.0', 'install', '2026-01-01');"},
  };
  // The folder is the part before the last slash, so /a/b/x.db makes /a/b. The path needs a slash:
  // without one, the whole name would be taken as the folder.
  velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
  FixtureDb db(path);
  for (const Table& table : tables) {
    // The upgrade copies from every table in its list, so leaving one out makes it fail there and
    // roll back.
    if (skipTable == table.name) continue;
    ASSERT_EQ(SQLITE_OK, db.Exec(table.create)) << table.name;
    ASSERT_EQ(SQLITE_OK, db.Exec(table.row)) << table.name;
  }
  // Without ruv_meta the wrapper reads version 0. The compatibility number is 1 whatever version
  // is asked for.
  if (version >= 1) {
    ASSERT_EQ(
        SQLITE_OK,
        db.Exec("CREATE TABLE ruv_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY "
                "( Key) ); INSERT INTO ruv_meta VALUES ('schema_version', '" +
                std::to_string(version) +
                "'); INSERT INTO ruv_meta VALUES ('schema_compatibility_version', '1');"));
  }
}

void BuildCurrentInstallDb(const std::string& path) {
  velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
  RUVSqliteWrapper wrapper;
  ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));
  // An empty committed transaction is enough to set the wrapper's committed flag; without it
  // closeDB would delete the file it has just created.
  ASSERT_TRUE(wrapper.beginTransction("fixture"));
  ASSERT_TRUE(wrapper.endTransaction("fixture"));
  ASSERT_TRUE(wrapper.closeDB());
}

}  // namespace velna::stores::testing
