/*
 * Drives the install database wrapper against real SQLite files in a temporary directory, and
 * checks ResultSet and the SQL text builders on their own. A database test has the wrapper create
 * a file or prepares one with a testutil builder, opens it through initWithDBPath, and judges the
 * result by return values, by the file's bytes or through a separate FixtureDb connection. The
 * second connection matters because it shows what really reached the file, not what the wrapper
 * believes. When the wrapper made the file itself, closing it is part of the behaviour under test,
 * since that may delete the file.
 */
#include "stores/install_db/ruv_sqlite_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "stores/common/store_files.h"
#include "stores/install_db/ruv_db_testutil.h"
#include "testing/temp_dir.h"

namespace velna::stores {
namespace {

using testing::BuildCurrentInstallDb;
using testing::BuildOldInstallDb;
using testing::FixtureDb;

// Values follow the field order of RUVSqliteTimings: 50 ms busy timeout, 6 attempts, 10 ms between
// close retries, 6 close attempts. Only the waits differ from the defaults (1000 and 500 ms), so
// the retry counts stay those of normal use.
constexpr RUVSqliteTimings kFast{50, 6, 10, 6};

class RUVSqliteWrapperTest : public ::testing::Test {
 protected:
  // Joins the CREATE texts of the whole schema, sorted by name, so two unchanged schemas give
  // equal strings whatever order their objects were created in. Automatic indexes have a NULL
  // text, which group_concat skips.
  std::string Schema(const std::string& path) {
    FixtureDb db(path);
    return db.One(
        "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  }

  // GoogleTest builds a new fixture object for each test, so tests can reuse names such as
  // nxruv.db without seeing each other's files.
  velna::testing::TempDir dir_;
};

TEST_F(RUVSqliteWrapperTest, NewDatabaseGetsTheSchemaAndGoesUnlessCommitted) {
  std::string path = dir_.Path("nxruv.db");
  {
    RUVSqliteWrapper wrapper(kFast);
    ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));
    ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));  // already open
    int version = 0, compatibility = 0;
    ASSERT_TRUE(wrapper.getRUVDbSchemaVersion(version, compatibility));
    EXPECT_EQ(2, version);
    EXPECT_EQ(1, compatibility);
    // No named transaction was committed through this wrapper; creating the schema does not count
    // as one, so closing removes the file.
    ASSERT_TRUE(wrapper.closeDB());
  }
  EXPECT_FALSE(PathExists(path));  // made here and never committed

  BuildCurrentInstallDb(path);
  ASSERT_TRUE(PathExists(path));
  std::string schema = Schema(path);
  // SQLite keeps the column list as it was written, so this match depends on the exact spacing and
  // case of the CREATE statement.
  EXPECT_NE(
      std::string::npos,
      schema.find("CREATE TABLE product_installation_info ( SAPCode varchar(36), "
                  "ProductVersion varchar(36), ProcessorFamily varchar(36), Status INT, "
                  "constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily) )"));
  EXPECT_NE(std::string::npos,
            schema.find("CREATE TABLE ruv_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY "
                        "KEY ( Key) )"));
  for (const char* table : {"package_installation_info", "product_installation_meta_info",
                            "package_installation_meta_info", "product_reference_info",
                            "Package_reference_info", "user_action_info"}) {
    // The " (" after the name makes the whole table name match, not just a prefix. The search is
    // case-sensitive, hence the capital P of Package_reference_info.
    EXPECT_NE(std::string::npos, schema.find(std::string("CREATE TABLE ") + table + " ("))
        << table;
  }
}

TEST_F(RUVSqliteWrapperTest, ClosingKeepsAFileAnotherConnectionWrote) {
  std::string path = dir_.Path("nxruv.db");
  RUVSqliteWrapper wrapper(kFast);
  ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));
  {
    // The write happens while the wrapper is still open, and this connection's scope ends before
    // closeDB. The wrapper must therefore notice the write itself, as no named transaction of its
    // own protects the file.
    FixtureDb other(path);
    ASSERT_EQ(SQLITE_OK, other.Exec("INSERT INTO product_installation_info VALUES ('VRDR', "
                                    "'1.0', '64Bit', 1)"));
  }
  ASSERT_TRUE(wrapper.closeDB());
  ASSERT_TRUE(PathExists(path));
  EXPECT_EQ("1", FixtureDb(path).One("SELECT Status FROM product_installation_info"));
}

TEST_F(RUVSqliteWrapperTest, ReadOnlyNeverCreates) {
  std::string path = dir_.Path("missing/nxruv.db");
  RUVSqliteWrapper wrapper(kFast);
  EXPECT_FALSE(wrapper.initWithDBPath(path.c_str(), 0));
  EXPECT_EQ(SQLITE_CANTOPEN, wrapper.getLastSqliteError());
  // The missing parent directory must not be created either.
  EXPECT_FALSE(PathExists(dir_.Path("missing")));

  // An empty file cannot get its schema through a read-only connection.
  std::string empty = dir_.WriteFile("empty.db", "");
  // SQLite accepts a zero-byte file as an empty database, so the refusal comes from the schema
  // that cannot be written. The same wrapper is used again after its first failed open.
  EXPECT_FALSE(wrapper.initWithDBPath(empty.c_str(), 0));
  EXPECT_FALSE(wrapper.isInitialized());
  EXPECT_EQ("", velna::testing::ReadFile(empty));
}

TEST_F(RUVSqliteWrapperTest, FifoInPlaceOfTheDatabaseIsRefusedWithoutBlocking) {
  for (const char* fifoName : {"nxruv.db", "nxruv.db-journal"}) {
    velna::testing::TempDir dir;
    std::string path = dir.Path("nxruv.db");
    // In the journal case the database itself is valid, so the FIFO beside it is the only reason
    // to refuse.
    if (std::string(fifoName) != "nxruv.db") BuildCurrentInstallDb(path);
    std::string fifo = dir.Path(fifoName);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (RUVDBOpenMode mode : {0u, 1u}) {
      RUVSqliteWrapper wrapper(kFast);
      // A plain open of a FIFO for reading waits for a writer, so a regression here would show up
      // as a hanging test, not as a failed expectation.
      EXPECT_FALSE(wrapper.initWithDBPath(path.c_str(), mode)) << fifoName << " " << mode;
      EXPECT_EQ(SQLITE_CANTOPEN, wrapper.getLastSqliteError());
      EXPECT_FALSE(wrapper.isInitialized());
    }
  }
}

TEST_F(RUVSqliteWrapperTest, UpgradesVersionsZeroAndOne) {
  for (int version : {0, 1}) {
    std::string path = dir_.Path("v" + std::to_string(version) + ".db");
    BuildOldInstallDb(path, version);
    {
      RUVSqliteWrapper wrapper(kFast);
      ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1)) << version;
      ASSERT_TRUE(wrapper.closeDB());
    }
    FixtureDb db(path);
    EXPECT_EQ("2", db.One("SELECT Value FROM ruv_meta WHERE Key = 'schema_version'"));
    EXPECT_EQ("1",
              db.One("SELECT Value FROM ruv_meta WHERE Key = 'schema_compatibility_version'"));
    // In LIKE an underscore stands for any one character, so this matches each index with at least
    // one character before "index_all".
    EXPECT_EQ("0", db.One("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                          "LIKE '%_index_all'"));
    EXPECT_EQ("0", db.One("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_new'"));
    for (const char* table :
         {"product_installation_info", "package_installation_info",
          "product_installation_meta_info", "package_installation_meta_info",
          "product_reference_info", "Package_reference_info", "user_action_info"}) {
      // Exactly one row per table must come through the upgrade with its ProcessorFamily set: 0
      // would mean a lost or unfilled row, 2 a duplicated one.
      EXPECT_EQ("1", db.One(std::string("SELECT count(*) FROM ") + table +
                            " WHERE ProcessorFamily = '64Bit'"))
          << table;
    }
    EXPECT_EQ("64Bit", db.One("SELECT ReferencingProcessorFamily FROM product_reference_info"));
    EXPECT_EQ("Pro",
              db.One("SELECT Value FROM product_installation_meta_info WHERE Key = 'Name'"));
  }
}

TEST_F(RUVSqliteWrapperTest, FailedUpgradeLeavesTheFileAsItWas) {
  std::string path = dir_.Path("broken.db");
  // The expectations below show that a file built with this third argument cannot be upgraded from
  // version 1.
  BuildOldInstallDb(path, 1, "user_action_info");
  std::string before = Schema(path);
  RUVSqliteWrapper wrapper(kFast);
  EXPECT_FALSE(wrapper.initWithDBPath(path.c_str(), 1));
  EXPECT_EQ(SQLITE_ERROR, wrapper.getLastSqliteError());
  EXPECT_FALSE(wrapper.isInitialized());
  // The upgrade is all or nothing: the schema, the version row and the stored data must all still
  // be the old ones.
  EXPECT_EQ(before, Schema(path));
  FixtureDb db(path);
  EXPECT_EQ("1", db.One("SELECT Value FROM ruv_meta WHERE Key = 'schema_version'"));
  EXPECT_EQ("1", db.One("SELECT Status FROM product_installation_info"));
}

TEST_F(RUVSqliteWrapperTest, CurrentAndNewerVersions) {
  std::string path = dir_.Path("current.db");
  BuildCurrentInstallDb(path);
  std::string before = velna::testing::ReadFile(path);
  {
    RUVSqliteWrapper wrapper(kFast);
    ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));
  }
  EXPECT_EQ(before, velna::testing::ReadFile(path));  // not touched

  struct Case {
    const char* compatibility;
    bool opens;
  } cases[] = {{"1", true}, {"2", true}, {"3", false}};
  // Schema version 3 is newer than the wrapper's own 2, so the compatibility version decides: 1
  // and 2 open, 3 is refused.
  for (const Case& c : cases) {
    {
      FixtureDb db(path);
      ASSERT_EQ(SQLITE_OK,
                db.Exec("UPDATE ruv_meta SET Value = '3' WHERE Key = 'schema_version';"
                        "UPDATE ruv_meta SET Value = '" +
                        std::string(c.compatibility) +
                        "' WHERE Key = 'schema_compatibility_version';"));
    }
    RUVSqliteWrapper wrapper(kFast);
    EXPECT_EQ(c.opens, wrapper.initWithDBPath(path.c_str(), 0)) << c.compatibility;
  }
  // Opening a newer file must not lower its version to 2.
  EXPECT_EQ("3",
            FixtureDb(path).One("SELECT Value FROM ruv_meta WHERE Key = 'schema_version'"));
}

TEST_F(RUVSqliteWrapperTest, QueriesBindEveryValue) {
  std::string path = dir_.Path("nxruv.db");
  BuildCurrentInstallDb(path);
  RUVSqliteWrapper wrapper(kFast);
  ASSERT_TRUE(wrapper.initWithDBPath(path.c_str(), 1));
  const std::string attack = "x'); DROP TABLE product_installation_meta_info; --";
  // Keys go in as b, a, c and the SQL-like text, so sorted results cannot come from insertion
  // order.
  for (const std::string& key :
       {std::string("b"), std::string("a"), std::string("c"), attack}) {
    ASSERT_TRUE(
        wrapper.insertOrReplaceRecordWithMapIntoTable({{"SAPCode", "it's"},
                                                       {"ProductVersion", "1.0"},
                                                       {"ProcessorFamily", "64Bit"},
                                                       {"Key", key},
                                                       {"Value", "v-" + key}},
                                                      "product_installation_meta_info"));
  }
  // The column names given here fix the positions read below: Key is column 0, Value column 1.
  ResultSet results({"Key", "Value"});
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicatesOrderBy(
      {{"SAPCode", "it's"}}, " == ", " AND ", "product_installation_meta_info", "Key", 2,
      results));
  ASSERT_EQ(4, results.getNumberOfRows());
  std::string value;
  ASSERT_TRUE(results.getValueAtRowAndColumn(0, 0, value));
  EXPECT_EQ(attack, value);  // 'x' sorts last, descending puts it first
  // Descending order gives the x text, c, b, a, so row 3 holds "a" with the value "v-a".
  ASSERT_TRUE(results.getValueAtRowAndColumn(3, 1, value));
  EXPECT_EQ("v-a", value);
  EXPECT_FALSE(results.getValueAtRowAndColumn(4, 0, value));
  EXPECT_FALSE(results.getValueAtRowAndColumn(0, 2, value));

  ResultSet ascending({"Key"});
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicatesOrderBy(
      {{"SAPCode", "it's"}}, " == ", " AND ", "product_installation_meta_info", "Key", 1,
      ascending));
  ASSERT_TRUE(ascending.getValueAtRowAndColumn(0, 0, value));
  EXPECT_EQ("a", value);

  ResultSet none({"Value"});
  // Pasted into the SQL, this value would make the condition true for each row; bound, it equals
  // no SAPCode. Finding nothing still counts as success.
  ASSERT_TRUE(wrapper.getResultSetFromTableWithMapAndPredicates(
      {{"SAPCode", "' OR '1'='1"}}, " == ", " AND ", "product_installation_meta_info", none));
  EXPECT_EQ(0, none.getNumberOfRows());

  // The keys of the map name the columns to fetch, and their values are overwritten.
  RUVColumnMap wanted = {{"Value", ""}};
  ASSERT_TRUE(wrapper.getMapValuesWithMapAndPredicatesFromTable(
      {{"Key", attack}}, " == ", " AND ", "product_installation_meta_info", wanted));
  EXPECT_EQ("v-" + attack, wanted["Value"]);

  // Names are never taken from values.
  EXPECT_FALSE(wrapper.insertOrReplaceRecordWithMapIntoTable({{"Key; DROP", "v"}}, "ruv_meta"));
  EXPECT_FALSE(wrapper.insertOrReplaceRecordWithMapIntoTable({}, "ruv_meta"));
  EXPECT_FALSE(wrapper.insertOrReplaceRecordWithMapIntoTable({{"Key", "v"}}, nullptr));
}

TEST(ResultSetTest, ColumnsAndRows) {
  // The repeated "A" shows that a lookup returns the first match, index 0.
  ResultSet set({"A", "B", "A"});
  EXPECT_EQ(0, set.getColumnIndex("A"));
  EXPECT_EQ(-1, set.getColumnIndex("a"));
  int index = -1;
  EXPECT_TRUE(set.addNewRecord(index));
  EXPECT_EQ(0, index);
  EXPECT_TRUE(set.setValueForKeyAtRow("B", 0, "b"));
  EXPECT_FALSE(set.setValueForKeyAtRow("C", 0, "c"));
  EXPECT_FALSE(set.setValueForKeyAtRow("B", 1, "c"));
  std::string value;
  EXPECT_TRUE(set.getValueAtRowAndColumn(0, 1, value));
  EXPECT_EQ("b", value);
  EXPECT_TRUE(set.getValueAtRowAndColumn(0, 0, value));
  EXPECT_EQ("", value);
}

TEST(RUVSqlBuildersTest, Texts) {
  std::string sql;
  std::vector<std::string> parameters;
  ASSERT_TRUE(RUVSqliteWrapper::constructInsertORReplaceRecordSQLQueryWithMapForTable(
      {{"Value", "2"}, {"Key", "k"}}, "ruv_meta", sql, parameters));
  // The map sorts Key before Value whatever order the initializer uses, and the parameters follow
  // the same order, so "k" meets the first placeholder.
  EXPECT_EQ("INSERT OR REPLACE INTO ruv_meta( Key, Value ) VALUES ( ?, ? )", sql);
  EXPECT_EQ((std::vector<std::string>{"k", "2"}), parameters);
  // The builders append to the parameters, so leftovers from the first call would shift the
  // bindings of the next.
  sql.clear();
  parameters.clear();
  ASSERT_TRUE(RUVSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(
      {{"SAPCode", "A"}, {"ProcessorFamily", "64Bit"}}, " == ", " AND ", sql, parameters));
  EXPECT_EQ(" WHERE ProcessorFamily == ? AND SAPCode == ?", sql);
  // The operator becomes part of the SQL text and cannot be bound, so one carrying extra SQL is
  // refused.
  EXPECT_FALSE(RUVSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(
      {{"SAPCode", "A"}}, " == 1 OR ", " AND ", sql, parameters));
}

}  // namespace
}  // namespace velna::stores
