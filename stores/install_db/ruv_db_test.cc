/*
 * Exercises the C session interface against real database files below a sandbox root.
 * BuildProducts writes rows through a separate SQLite connection that is closed again; the tests
 * then open a session, query it by handle and compare numeric results. Sessions take no path, so
 * the tests depend on the default location resolving to the fixture's dbPath_. The product rows
 * stand for different situations on disk, and InstallStatus lists the expected answers by product
 * code.
 */
#include "stores/install_db/ruv_db.h"

#include <gtest/gtest.h>

#include <string>

#include "stores/common/store_files.h"
#include "stores/install_db/ruv_db_testutil.h"
#include "stores/opm/machine_signature.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace velna::stores {
namespace {

using testing::BuildCurrentInstallDb;
using testing::BuildOldInstallDb;
using testing::FixtureDb;

std::string Base64(const std::string& text) {
  std::string out;
  encodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return out;
}

class RuvDbTest : public ::testing::Test {
 protected:
  // sandbox_ is declared before dbPath_ and so is built first, which this initializer needs.
  RuvDbTest() : dbPath_(sandbox_.Path("var/lib/Velna/caps/nxruv.db")) {}

  // A version-2 database with one product per case.
  void BuildProducts() {
    BuildCurrentInstallDb(dbPath_);
    installed_ = sandbox_.Path("opt/Velna/Pro");
    velna::testing::MakeDirs(installed_);
    // The trash folders really exist, so TRASH and XDGTRASH cannot fail merely because the folder
    // is missing.
    velna::testing::MakeDirs(sandbox_.Path("home/u/.Trashes/Pro"));
    velna::testing::MakeDirs(sandbox_.Path("home/u/.local/share/Trash/files/Pro"));
    FixtureDb db(dbPath_);
    struct Row {
      std::string sap, version, family, status;
    } rows[] = {
        {"PLAIN", "1.0", "64Bit", "1"},        {"NODIR", "1.0", "64Bit", "2"},
        {"NEG", "1.0", "64Bit", "-1"},         {"SEVEN", "1.0", "64Bit", "7"},
        {"OLD", "1.0", "32Bit", "1"},          {"ALIAS", "1.0", "64Bit", "1"},
        {"TRASH", "1.0", "64Bit", "1"},        {"XDGTRASH", "1.0", "64Bit", "1"},
        {"BOOK", "1.0", "64Bit", "0"},         {"GONE", "1.0", "64Bit", "1"},
        {"NOLAUNCH", "1.0", "64Bit", "1"},     {"BADALIAS", "1.0", "64Bit", "1"},
        {"MISSINGPLAIN", "1.0", "64Bit", "1"}, {"it's", "1'0", "64Bit", "1"},
    };
    // An ASSERT in this helper only leaves the helper; the calling test carries on, so a broken
    // insert also shows up as wrong answers later.
    for (const Row& row : rows) {
      ASSERT_EQ(SQLITE_OK, db.Exec("INSERT INTO product_installation_info VALUES ('" +
                                   Quote(row.sap) + "', '" + Quote(row.version) + "', '" +
                                   row.family + "', '" + row.status + "')"));
    }
    Meta(db, "PLAIN", "InstallDir", installed_);
    Meta(db, "PLAIN", "BuildVersion", "1.0.0.42");
    Meta(db, "ALIAS", "installDirAliasData", Base64(installed_));
    Meta(db, "ALIAS", "launchPathAliasData", Base64(installed_));
    Meta(db, "TRASH", "installDirAliasData", Base64(sandbox_.Path("home/u/.Trashes/Pro")));
    Meta(db, "XDGTRASH", "installDirAliasData",
         Base64(sandbox_.Path("home/u/.local/share/Trash/files/Pro")));
    std::string noisy = Base64(installed_);
    // A newline and a star after the first four characters are outside the Base64 alphabet; BOOK
    // still has to resolve to installed_, so the reader must skip them.
    noisy.insert(4, "\n*");
    Meta(db, "BOOK", "installDirBookmarkData", noisy);
    Meta(db, "GONE", "installDirAliasData", Base64(sandbox_.Path("opt/Velna/Gone")));
    Meta(db, "NOLAUNCH", "installDirAliasData", Base64(installed_));
    // The install folder exists here but the launch path does not, which is enough for the full
    // check to answer not installed.
    Meta(db, "NOLAUNCH", "launchPathBookmarkData", Base64(sandbox_.Path("opt/Velna/Pro/none")));
    Meta(db, "BADALIAS", "installDirAliasData", "%%%not base64%%%");
    // A valid InstallDir beside undecodable alias data: the expected 10 and 3 show that the plain
    // entry does not rescue the product.
    Meta(db, "BADALIAS", "InstallDir", installed_);
    Meta(db, "MISSINGPLAIN", "InstallDir", sandbox_.Path("opt/Velna/Missing"));
    Meta(db, "it's", "Name", "quoted", "1'0");
  }

  static std::string Quote(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  void Meta(FixtureDb& db, const std::string& sap, const std::string& key,
            const std::string& value, const std::string& version = "1.0") {
    ASSERT_EQ(SQLITE_OK, db.Exec("INSERT INTO product_installation_meta_info VALUES ('" +
                                 Quote(sap) + "', '" + Quote(version) + "', '64Bit', '" +
                                 Quote(key) + "', '" + Quote(value) + "')"));
  }

  char* Open(DBOpenMode mode = 0) {
    char* handle = nullptr;
    EXPECT_EQ(0u, ruvDbCreateSession(&handle, mode));
    return handle;
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  std::string dbPath_;
  std::string installed_;
};

TEST_F(RuvDbTest, SessionsAndHandles) {
  char* handle = nullptr;
  EXPECT_EQ(1u, ruvDbCreateSession(nullptr, 0));
  // A reader makes the missing "caps" folder, never the database.
  EXPECT_EQ(22u, ruvDbCreateSession(&handle, 0));
  EXPECT_EQ(nullptr, handle);
  EXPECT_TRUE(DirectoryExists(sandbox_.Path("var/lib/Velna/caps")));
  EXPECT_FALSE(PathExists(dbPath_));

  handle = Open(1);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(36u, std::string(handle).size());
  EXPECT_TRUE(PathExists(dbPath_));
  std::string copy = handle;
  // The copy has the same text at another address and is refused, so a handle is known by its
  // pointer and not by its characters.
  EXPECT_EQ(20u, ruvDbCloseSession(copy.c_str()));
  EXPECT_EQ(0u, ruvDbBeginTransaction(handle, "NXRUVDLL-transaction"));
  EXPECT_EQ(0u, ruvDbEndTransaction(handle, "NXRUVDLL-transaction"));
  EXPECT_EQ(1u, ruvDbBeginTransaction(handle, nullptr));
  EXPECT_EQ(0u, ruvDbCloseSession(handle));
  EXPECT_TRUE(PathExists(dbPath_));  // a transaction was committed
  EXPECT_EQ(1u, ruvDbCloseSession(nullptr));
  EXPECT_EQ(20u, ruvDbBeginTransaction(copy.c_str(), "t"));
}

TEST_F(RuvDbTest, InstallStatus) {
  BuildProducts();
  char* handle = Open();
  ASSERT_NE(nullptr, handle);
  // result and status belong to the call that also looks at the disk, the dbOnly pair to the one
  // that reads the row alone. GONE shows the difference: its row says 1, but its folder was never
  // made, so the full call gives 10 and 3 while the other gives 0 and 1.
  struct Case {
    const char* sap;
    NXProcessorFamily family;
    unsigned int result;
    NXInstallStatus status;
    unsigned int dbOnlyResult;
    NXInstallStatus dbOnlyStatus;
  } cases[] = {
      {"PLAIN", 1, 0, 1, 0, 1},     {"NODIR", 1, 10, 3, 0, 2},
      {"NEG", 1, 10, 3, 0, 3},      {"SEVEN", 1, 10, 3, 0, 3},
      {"OLD", 1, 10, 3, 10, 3},     {"OLD", 0, 10, 3, 0, 1},
      {"ALIAS", 1, 0, 1, 0, 1},     {"TRASH", 1, 10, 3, 0, 1},
      {"XDGTRASH", 1, 10, 3, 0, 1}, {"BOOK", 1, 0, 0, 0, 0},
      {"GONE", 1, 10, 3, 0, 1},     {"NOLAUNCH", 1, 10, 3, 0, 1},
      {"BADALIAS", 1, 10, 3, 0, 1}, {"MISSINGPLAIN", 1, 10, 3, 0, 1},
      {"NONE", 1, 10, 3, 10, 3},
  };
  for (const Case& c : cases) {
    NXInstallStatus status = 99;
    EXPECT_EQ(c.result, ruvDbGetProductInstallStatus(handle, c.sap, "1.0", c.family, &status))
        << c.sap;
    EXPECT_EQ(c.status, status) << c.sap;
    status = 99;
    EXPECT_EQ(c.dbOnlyResult,
              ruvDbGetProductInstallStatusDBOnly(handle, c.sap, "1.0", c.family, &status))
        << c.sap;
    EXPECT_EQ(c.dbOnlyStatus, status) << c.sap;
  }
  NXInstallStatus status = 99;
  EXPECT_EQ(1u, ruvDbGetProductInstallStatus(handle, "PLAIN", "1.0", 2, &status));
  EXPECT_EQ(1u, ruvDbGetProductInstallStatus(handle, nullptr, "1.0", 1, &status));
  EXPECT_EQ(0u, ruvDbGetProductInstallStatus(handle, "PLAIN", "1.0", 1, nullptr));
  EXPECT_EQ(20u, ruvDbGetProductInstallStatus("not-a-session", "PLAIN", "1.0", 1, &status));
  // None of the refused calls above, nor the one with a null pointer, wrote to status.
  EXPECT_EQ(99u, status);
  EXPECT_EQ(0u, ruvDbCloseSession(handle));
}

TEST_F(RuvDbTest, InstallFolderAndMetaValues) {
  BuildProducts();
  char* handle = Open();
  ASSERT_NE(nullptr, handle);
  const char* folder = nullptr;
  ASSERT_EQ(0u, ruvDbGetProductInstallDir(handle, "ALIAS", "1.0", 1, &folder));
  EXPECT_EQ(installed_, folder);
  ASSERT_EQ(0u, ruvDbGetProductInstallDir(handle, "BOOK", "1.0", 1, &folder));
  EXPECT_EQ(installed_, folder);
  ASSERT_EQ(0u, ruvDbGetProductInstallDir(handle, "PLAIN", "1.0", 1, &folder));
  EXPECT_EQ(installed_, folder);
  EXPECT_EQ(10u, ruvDbGetProductInstallDir(handle, "NODIR", "1.0", 1, &folder));
  EXPECT_EQ(1u, ruvDbGetProductInstallDir(handle, "PLAIN", "1.0", 1, nullptr));

  const char* value = nullptr;
  ASSERT_EQ(0u, ruvDbGetProductMetaInfo(handle, "PLAIN", "1.0", 1, kMetaBuildVersion, &value));
  EXPECT_STREQ("1.0.0.42", value);
  value = nullptr;
  // A key number outside the table is answered with 10, yet the pointer is still set, to an empty
  // string and not to null.
  EXPECT_EQ(10u, ruvDbGetProductMetaInfo(handle, "PLAIN", "1.0", 1, 100, &value));
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("", value);
  ASSERT_EQ(0u, ruvDbGetProductMetaInfoC(handle, "it's", "1'0", 1, "Name", &value));
  EXPECT_STREQ("quoted", value);
  // The quotes are compared as ordinary text because values are bound, not pasted into the SQL; no
  // product has such a code.
  EXPECT_EQ(10u, ruvDbGetProductMetaInfoC(handle, "' OR '1'='1", "' OR '1'='1", 1,
                                          "' OR '1'='1", &value));
  EXPECT_EQ(10u, ruvDbGetProductMetaInfoC(handle, "PLAIN", "1.0", 1,
                                          "x'); DROP TABLE product_installation_meta_info; --",
                                          &value));
  EXPECT_EQ(1u, ruvDbGetProductMetaInfoC(handle, nullptr, "1.0", 1, "Name", &value));
  EXPECT_EQ(20u, ruvDbGetProductMetaInfoC("x", "PLAIN", "1.0", 1, "Name", &value));
  EXPECT_EQ(0u, ruvDbCloseSession(handle));
  // One row left means the table and the PLAIN entry both outlived the lookups above.
  EXPECT_EQ("1", FixtureDb(dbPath_).One("SELECT count(*) FROM product_installation_meta_info "
                                        "WHERE Key = 'BuildVersion'"));
}

TEST_F(RuvDbTest, TransactionNamesAndIncompatibleVersions) {
  BuildCurrentInstallDb(dbPath_);
  char* handle = Open(1);
  ASSERT_NE(nullptr, handle);
  const char* attack = "x\"; DROP TABLE ruv_meta; --";
  EXPECT_EQ(0u, ruvDbBeginTransaction(handle, attack));
  EXPECT_EQ(0u, ruvDbEndTransaction(handle, attack));
  EXPECT_EQ(0u, ruvDbCloseSession(handle));
  FixtureDb db(dbPath_);
  // Finding the row proves that ruv_meta survived, so the name was taken as one quoted identifier.
  EXPECT_EQ("2", db.One("SELECT Value FROM ruv_meta WHERE Key = 'schema_version'"));

  // A newer database this version cannot read is refused, not opened.
  ASSERT_EQ(SQLITE_OK, db.Exec("UPDATE ruv_meta SET Value = '5'"));
  char* refused = nullptr;
  // The update had no WHERE, so the compatibility row is 5 as well. The wrapper accepts a newer
  // schema only when that number is at most 2, hence the refusal.
  EXPECT_EQ(12u, ruvDbCreateSession(&refused, 0));
  EXPECT_EQ(nullptr, refused);
}

TEST_F(RuvDbTest, ReadWriteSessionUpgradesAnOldDatabase) {
  BuildOldInstallDb(dbPath_, 1);
  char* handle = Open(1);
  ASSERT_NE(nullptr, handle);
  NXInstallStatus status = 99;
  // The old row had no family column; finding it under family 1 shows that the upgrade filled in
  // 64Bit.
  EXPECT_EQ(0u, ruvDbGetProductInstallStatusDBOnly(handle, "VRDR", "1.0", 1, &status));
  EXPECT_EQ(1u, status);
  EXPECT_EQ(0u, ruvDbCloseSession(handle));
  // No transaction was ended through the session, yet the file stays because it existed before the
  // session opened it.
  EXPECT_TRUE(PathExists(dbPath_));
}

}  // namespace
}  // namespace velna::stores
