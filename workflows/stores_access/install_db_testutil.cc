/*
 * Fills an install database with known rows for tests, using plain SQL. BuildInstallDatabase lets
 * the production helper create the database and then adds a fixed set of products;
 * RecordProductWithFolderText adds one more product and needs the tables to exist already. Both
 * open and close their own connection, so no connection of theirs stays open when the test starts
 * its session.
 */
#include "workflows/stores_access/install_db_testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace install_db_testing {

// NXRUVDBHelper takes no path, so `dbPath` must name the file it opens by itself. Its destructor
// ends the transaction and closes the session before sqlite3_open runs.
void BuildInstallDatabase(const std::string& dbPath, const std::string& folder,
                          const std::string& goneFolder) {
  { NXRUVDBHelper create(1, false); }
  velna::testing::MakeDirs(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath.c_str(), &db));
  // The 32Bit row has no InstallDir, so its status 2 shows only to a query with dbOnly set;
  // without it the helper gives 3.
  const std::string sql =
      "INSERT INTO product_installation_info VALUES ('VRDR', '1.0', '64Bit', 1);"
      "INSERT INTO product_installation_info VALUES ('VRDR', '1.0', '32Bit', 2);"
      "INSERT INTO product_installation_info VALUES ('GONE', '1.0', '64Bit', 1);"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1.0', '64Bit', "
      "'InstallDir', '" +
      folder +
      "');"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1.0', '64Bit', 'Name', "
      "'Pro');"
      "INSERT INTO product_installation_meta_info VALUES ('GONE', '1.0', '64Bit', "
      "'InstallDir', '" +
      goneFolder + "');";
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

void RecordProductWithFolderText(const std::string& dbPath, const std::string& sapCode,
                                 const std::string& folderText) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath.c_str(), &db));
  sqlite3_stmt* statement = nullptr;
  // The first statement has no ?2, so the second bind fails there and its result is dropped on
  // purpose.
  for (const char* sql :
       {"INSERT INTO product_installation_info VALUES (?1, '1.0', '64Bit', 1)",
        "INSERT INTO product_installation_meta_info VALUES (?1, '1.0', '64Bit', 'InstallDir', "
        "?2)"}) {
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr));
    (void)sqlite3_bind_text(statement, 1, sapCode.c_str(), -1, SQLITE_TRANSIENT);
    (void)sqlite3_bind_text(statement, 2, folderText.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
    // sqlite3_close refuses a connection that still has unfinalized statements.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

}  // namespace install_db_testing
