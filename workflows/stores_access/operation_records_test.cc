#include "workflows/stores_access/operation_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "stores/common/store_files.h"
#include "testing/sandbox.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/stores_access/install_db_testutil.h"

namespace {

using operation_records::Recorded;

// A request as the user's side sends it: an install or update carries its
// driver XML as text, a removal as an element.
std::string Request(const std::string& operation, const std::string& driverXml) {
  if (operation == "uninstall") {
    return "<messageData><driverXMLData>" + driverXml + "</driverXMLData></messageData>";
  }
  return helper_testing::MessageData({{"driverXMLData", driverXml}});
}

std::string Driver(const std::string& sapCode, const std::string& version) {
  return helper_testing::DriverXml(sapCode, version, "");
}

class OperationRecordsTest : public ::testing::Test {
 protected:
  OperationRecordsTest() : dbPath_(sandbox_.Path("var/lib/Velna/caps/nxruv.db")) {}

  // VRDR 1.0 (64-bit) recorded in a folder that exists, GONE 1.0 recorded
  // in one that does not.
  void BuildDatabase() {
    install_db_testing::BuildInstallDatabase(dbPath_, sandbox_.Path("opt/Velna/Pro"),
                                             sandbox_.Path("opt/Velna/Gone"));
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  std::string dbPath_;
};

TEST_F(OperationRecordsTest, WhatTheDatabaseShowsOfEachOperation) {
  BuildDatabase();
  struct Case {
    const char* operation;
    std::string driver;
    Recorded recorded;
  };
  const Case cases[] = {
      {"install", Driver("VRDR", "1.0"), Recorded::kDone},
      {"update", Driver("VRDR", "1.0"), Recorded::kDone},
      {"install", Driver("VRDR", "2.0"), Recorded::kAsBefore},
      {"update", Driver("VRDR", "2.0"), Recorded::kAsBefore},
      // Recorded, but its folder is gone: not installed.
      {"install", Driver("GONE", "1.0"), Recorded::kAsBefore},
      {"uninstall", Driver("VRDR", "1.0"), Recorded::kAsBefore},
      {"uninstall", Driver("NONE", "1.0"), Recorded::kDone},
      {"uninstall",
       "<DriverInfo><ProductInfo><SapCode>NONE</SapCode><Platform>linux-64"
       "</Platform><CodexVersion>1.0</CodexVersion></ProductInfo></DriverInfo>",
       Recorded::kDone},
      {"launchApp", Driver("VRDR", "1.0"), Recorded::kUnknown},
      {"install",
       "<DriverInfo><ProductInfo><CodexVersion>1.0</CodexVersion></ProductInfo>"
       "</DriverInfo>",
       Recorded::kUnknown},
      {"install", "not a document", Recorded::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.driver);
    EXPECT_EQ(c.recorded,
              operation_records::RecordedOutcome(c.operation, Request(c.operation, c.driver)));
  }
}

// Runs `sql` on the database at `path`.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  sqlite3_close(db);
}

// While the library has work of the product under way (it marked a removal
// on one of the product's rows, or recorded a stage it opened for the
// product), the product's row cannot tell where the operation stands: no
// operation counts as done or as not begun. Marks and stages of another
// product change nothing.
TEST_F(OperationRecordsTest, WorkUnderWayOfTheProductTellsNothing) {
  const std::string mark =
      std::string("INSERT INTO product_installation_meta_info VALUES ('%s', '%v', '64Bit', '") +
      operation_records::kRemovalPendingKey + "', '%m');";
  const std::string stageTable = operation_records::StageTableSchema() + ";";
  const auto stage = [&](const char* sapCode) {
    return stageTable + "INSERT INTO " + operation_records::kStageTable + " VALUES ('" +
           sapCode + "', '/opt/Velna/.velna-nxim-stage-1', '/opt/Velna/Pro');";
  };
  // The mark's value names the folder of the removal; an earlier library
  // wrote "1".
  const auto markOf = [&](const char* sapCode, const char* version,
                          const char* value = "/opt/Velna/Velna Lab") {
    std::string sql = mark;
    sql.replace(sql.find("%s"), 2, sapCode);
    sql.replace(sql.find("%v"), 2, version);
    sql.replace(sql.find("%m"), 2, value);
    return sql;
  };
  struct Case {
    const char* name;
    std::string sql;
    const char* operation;
    std::string driver;
    Recorded recorded;
  };
  const Case cases[] = {
      // The removal of VRDR 1.0 has moved its folder aside; its row stays.
      {"removal marked", markOf("VRDR", "1.0"), "uninstall", Driver("VRDR", "1.0"),
       Recorded::kUnknown},
      {"removal marked, install asked", markOf("VRDR", "1.0"), "install", Driver("VRDR", "1.0"),
       Recorded::kUnknown},
      {"removal marked by an earlier library", markOf("VRDR", "1.0", "1"), "uninstall",
       Driver("VRDR", "1.0"), Recorded::kUnknown},
      // An update to 2.0 while a removal of 1.0 is marked.
      {"removal of another version marked", markOf("VRDR", "1.0"), "update",
       Driver("VRDR", "2.0"), Recorded::kUnknown},
      // The new tree may be swapped in before its records are written.
      {"stage of an update", stage("VRDR"), "update", Driver("VRDR", "2.0"),
       Recorded::kUnknown},
      {"stage of an install", stage("VRDR"), "install", Driver("VRDR", "1.0"),
       Recorded::kUnknown},
      {"stage of a removal", stage("VRDR"), "uninstall", Driver("VRDR", "1.0"),
       Recorded::kUnknown},
      // A removal gone so far that the row is gone too, its stage left.
      {"stage of a product without a row", stage("NONE"), "uninstall", Driver("NONE", "1.0"),
       Recorded::kUnknown},
      {"another product's removal marked", markOf("GONE", "1.0"), "install",
       Driver("VRDR", "1.0"), Recorded::kDone},
      {"another product's stage", stage("GONE"), "update", Driver("VRDR", "2.0"),
       Recorded::kAsBefore},
      {"another product's stage, removal", stage("GONE"), "uninstall", Driver("VRDR", "1.0"),
       Recorded::kAsBefore},
      {"an empty stage table", stageTable, "uninstall", Driver("NONE", "1.0"), Recorded::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dbPath_.c_str());
    BuildDatabase();
    Exec(dbPath_, c.sql);
    EXPECT_EQ(c.recorded,
              operation_records::RecordedOutcome(c.operation, Request(c.operation, c.driver)));
  }
}

// Without a database nothing was ever recorded: no install or update is
// done and no product is left to remove. Asking makes no database.
TEST_F(OperationRecordsTest, AMissingDatabaseRecordsNothingAndIsNotMade) {
  for (const char* operation : {"install", "update", "uninstall"}) {
    SCOPED_TRACE(operation);
    const bool removal = std::string(operation) == "uninstall";
    EXPECT_EQ(removal ? Recorded::kDone : Recorded::kAsBefore,
              operation_records::RecordedOutcome(operation,
                                                 Request(operation, Driver("VRDR", "1.0"))));
  }
  EXPECT_FALSE(velna::stores::PathExists(dbPath_));
}

// A database that cannot be read, or whose query fails (here: another
// process holds it for writing past the wait), shows nothing: no operation
// counts as done or as not begun.
TEST_F(OperationRecordsTest, ADatabaseThatCannotBeReadTellsNothing) {
  const auto expectUnknown = [&] {
    for (const char* operation : {"install", "update", "uninstall"}) {
      SCOPED_TRACE(operation);
      EXPECT_EQ(Recorded::kUnknown, operation_records::RecordedOutcome(
                                        operation, Request(operation, Driver("VRDR", "1.0"))));
    }
  };
  BuildDatabase();
  sqlite3* writer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath_.c_str(), &writer));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  {
    SCOPED_TRACE("held for writing");
    expectUnknown();
  }
  sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // It opens, but the product's query fails: a table of the records is
  // damaged (here: gone).
  for (const char* table : {"product_installation_info", "product_installation_meta_info"}) {
    SCOPED_TRACE(std::string("without ") + table);
    std::remove(dbPath_.c_str());
    BuildDatabase();
    Exec(dbPath_, std::string("DROP TABLE ") + table + ";");
    expectUnknown();
  }
  std::ofstream(dbPath_, std::ios::trunc) << std::string(4096, 'x');
  SCOPED_TRACE("not a database");
  expectUnknown();
}

TEST(OperationOfRequestTest, OnlyTheProductOperationsHaveOne) {
  EXPECT_EQ("install", operation_records::OperationOfRequest("installNXProduct"));
  EXPECT_EQ("update", operation_records::OperationOfRequest("installNXUpdate"));
  EXPECT_EQ("uninstall", operation_records::OperationOfRequest("uninstallNXProduct"));
  for (const char* other : {"installThirdPartyProduct", "installZEP", "uninstallZEP", ""}) {
    EXPECT_EQ("", operation_records::OperationOfRequest(other)) << other;
  }
}

}  // namespace
