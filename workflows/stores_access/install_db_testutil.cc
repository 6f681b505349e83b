#include "workflows/stores_access/install_db_testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace install_db_testing {

void BuildInstallDatabase(const std::string& dbPath, const std::string& folder,
                          const std::string& goneFolder) {
  { NXRUVDBHelper create(1, false); }
  velna::testing::MakeDirs(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath.c_str(), &db));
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

}  // namespace install_db_testing
