#include "workflows/stores_access/nx_ruv_db_helper.h"

#include <gtest/gtest.h>

#include "stores/common/store_files.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workflows/stores_access/install_db_testutil.h"

namespace {

class NXRUVDBHelperTest : public ::testing::Test {
 protected:
  NXRUVDBHelperTest() : dbPath_(sandbox_.Path("var/lib/Velna/caps/nxruv.db")) {}

  // A database with one product "VRDR" 1.0 (64-bit), status 1, installed in
  // a folder that exists, and "GONE" whose stored folder does not.
  void BuildDatabase() {
    folder_ = sandbox_.Path("opt/Velna/Pro");
    install_db_testing::BuildInstallDatabase(dbPath_, folder_, sandbox_.Path("opt/Velna/Gone"));
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  std::string dbPath_;
  std::string folder_;
};

TEST_F(NXRUVDBHelperTest, ProcessorFamilies) {
  struct Case {
    const char* platform;
    NXProcessorFamily family;
  } cases[] = {{"WIN32", 0},  {"osx10", 0}, {"Osx", 0},   {"OSX10-64", 1},
               {"osx10x", 1}, {"", 1},      {"linux", 1}, {"WIN64", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.family, NXRUVDBHelper::getProcessorFamily(c.platform)) << c.platform;
  }
}

TEST_F(NXRUVDBHelperTest, OpeningFailuresAndRetry) {
  try {
    NXRUVDBHelper helper(0, false);
    FAIL() << "a missing database opened read-only";
  } catch (const NX::CException& e) {
    EXPECT_EQ(105, e.code());
    EXPECT_EQ("22", e.message());
  }
  EXPECT_FALSE(velna::stores::PathExists(dbPath_));
  {
    // The retry opens read-write (creating the file) without a transaction.
    NXRUVDBHelper helper(0, true);
    EXPECT_EQ(0u, helper.lastResult());
    EXPECT_TRUE(velna::stores::PathExists(dbPath_));
  }
  // Nothing was committed in the file it made: it is gone again.
  EXPECT_FALSE(velna::stores::PathExists(dbPath_));
  {
    NXRUVDBHelper writer(1, false);
    EXPECT_EQ(0u, writer.lastResult());
  }
  EXPECT_TRUE(velna::stores::PathExists(dbPath_));
}

TEST_F(NXRUVDBHelperTest, Queries) {
  BuildDatabase();
  NXRUVDBHelper helper(0, false);
  EXPECT_EQ(1u, helper.getProductInstallStatus("VRDR", "1.0", "linux", false));
  EXPECT_EQ(0u, helper.lastResult());
  EXPECT_EQ(2u, helper.getProductInstallStatus("VRDR", "1.0", "OSX10", true));
  EXPECT_EQ(3u, helper.getProductInstallStatus("VRDR", "1.0", "OSX10", false));
  EXPECT_EQ(3u, helper.getProductInstallStatus("GONE", "1.0", "", false));
  EXPECT_EQ(10u, helper.lastResult());
  EXPECT_EQ(1u, helper.getProductInstallStatus("GONE", "1.0", "", true));
  EXPECT_EQ(3u, helper.getProductInstallStatus("NONE", "1.0", "", true));

  std::string value = "old";
  EXPECT_TRUE(helper.getProductMetaInfo("VRDR", "1.0", "", kMetaName, value, true));
  EXPECT_EQ("Pro", value);
  EXPECT_TRUE(helper.getProductMetaInfoC("VRDR", "1.0", "", "Name", value, false));
  EXPECT_FALSE(helper.getProductMetaInfo("VRDR", "1.0", "", kMetaBuildVersion, value, false));
  EXPECT_EQ("", value);
  try {
    helper.getProductMetaInfoC("NONE", "1.0", "", "Name", value, true);
    FAIL() << "no exception";
  } catch (const NX::CException& e) {
    EXPECT_EQ(105, e.code());
    EXPECT_STREQ("10", e.what());
  }
  EXPECT_FALSE(helper.getProductMetaInfoC("' OR '1'='1", "' OR '1'='1", "", "' OR '1'='1",
                                          value, false));

  std::string folder = "old";
  EXPECT_TRUE(helper.getProductInstallDir("VRDR", "1.0", "", folder));
  EXPECT_EQ(folder_, folder);
  // A recorded folder that no longer exists comes back with "not found".
  EXPECT_TRUE(helper.getProductInstallDir("GONE", "1.0", "", folder));
  EXPECT_EQ(sandbox_.Path("opt/Velna/Gone"), folder);
  EXPECT_EQ(10u, helper.lastResult());
  EXPECT_FALSE(helper.getProductInstallDir("NONE", "1.0", "", folder));
  EXPECT_EQ("", folder);
}

TEST_F(NXRUVDBHelperTest, AnEmptyRecordedFolderIsAFolderReturned) {
  BuildDatabase();
  install_db_testing::RecordProductWithFolderText(dbPath_, "BARE", "");
  NXRUVDBHelper helper(0, false);
  std::string folder = "old";
  // The store hands out the empty text (as not found): a folder was
  // returned, and it is the empty one.
  EXPECT_TRUE(helper.getProductInstallDir("BARE", "1.0", "", folder));
  EXPECT_EQ("", folder);
  EXPECT_EQ(10u, helper.lastResult());
}

}  // namespace
