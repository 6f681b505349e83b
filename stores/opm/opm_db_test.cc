/*
 * Runs the preferences store's session against real SQLite files in a temporary folder, covering
 * creation, reads and writes, busy locks, repair, status mapping and encryption. Most tests open a
 * session, act through it, then read the outcome back through Value, through a separate raw
 * connection or from the file's mode. Lock tests hold the file with that raw connection and
 * release it before checking that the data survived. The fixture clears the key state around each
 * test, so keys made in one don't reach the next.
 */
#include "stores/opm/opm_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "stores/common/fake_machine_sources_testutil.h"
#include "stores/opm/crypt_engine.h"
#include "stores/opm/internal/key_cache.h"
#include "testing/temp_dir.h"

namespace velna::stores {
namespace {

using testing::FakeMachineSources;
using testing::ScopedMachineSources;

// In field order: 50 ms SQLite wait, 10 ms sleep, 6 attempts. A statement that stays busy gives up
// after roughly 6 × (50 + 10) = 360 ms, where the defaults would take about 6 × (2000 + 500) = 15
// s.
constexpr OpmDbTimings kFast{50, 10, 6};

// Gives the permission bits without the file type, or -1 when stat fails, so tests also use it to
// check that a file is gone.
int Mode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A second connection to the same file, as another process would hold it.
class Connection {
 public:
  // No busy timeout is set here, so a statement that meets a lock fails at once instead of
  // waiting.
  explicit Connection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Connection() { sqlite3_close(db_); }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string One(const std::string& sql) {
    std::string out = "<none>";
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* context, int, char** values, char**) {
          *static_cast<std::string*>(context) = values[0] ? values[0] : "<null>";
          // Any other result would make sqlite3_exec stop with SQLITE_ABORT.
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class OpmDbTest : public ::testing::Test {
 protected:
  OpmDbTest() : scoped_(&sources_) { ResetOpmKeys(); }
  // Runs before the members are destroyed, so the fake machine sources are still in place during
  // the reset.
  ~OpmDbTest() override { ResetOpmKeys(); }

  std::string Value(opmDb& db, const std::string& domain, const std::string& subDomain,
                    const std::string& key) {
    std::vector<opmData> rows;
    if (db.opd_getRecordsWithFields({"value"}, domain, subDomain, key, rows) != kOpdSuccess) {
      return "<error>";
    }
    return rows.empty() ? "<none>" : rows.front().value;
  }

  velna::testing::TempDir dir_;
  FakeMachineSources sources_;
  // Declared after sources_ because it holds a pointer to it; members are destroyed in reverse
  // order, so this one goes first.
  ScopedMachineSources scoped_;
};

TEST_F(OpmDbTest, CreatesFileWithSchemaAndPrivateModes) {
  std::string path = dir_.Path("a/b/opm.db");
  {
    opmDb db(kFast);
    ASSERT_EQ(kOpdSuccess, db.opd_openSession(path));
    EXPECT_TRUE(db.opd_isInitialized());
    EXPECT_EQ(kOpdSuccess, db.opd_openSession(path));  // already open
    EXPECT_EQ(kOpdSuccess, db.opd_closeSession());
    // Closing a session that is already closed counts as success.
    EXPECT_EQ(kOpdSuccess, db.opd_closeSession());
  }
  EXPECT_EQ(0600, Mode(path));
  EXPECT_EQ(0700, Mode(dir_.Path("a")));
  EXPECT_EQ(0700, Mode(dir_.Path("a/b")));
  Connection check(path);
  EXPECT_EQ("1", check.One("SELECT value FROM opm_meta WHERE key='schema_version'"));
  EXPECT_EQ("1",
            check.One("SELECT value FROM opm_meta WHERE key='schema_compatibility_version'"));
  EXPECT_EQ("0", check.One("SELECT count(*) FROM opm_data"));
}

TEST_F(OpmDbTest, ExistingFilesEmptyOldAndWide) {
  // An empty file gets the schema; a file with tables but no meta rows opens;
  // a wider mode is brought back to 0600.
  std::string empty = dir_.WriteFile("empty/opm.db", "", 0644);
  opmDb first(kFast);
  ASSERT_EQ(kOpdSuccess, first.opd_openSession(empty));
  EXPECT_EQ(0600, Mode(empty));
  EXPECT_EQ("1",
            Connection(empty).One("SELECT value FROM opm_meta WHERE key='schema_version'"));

  std::string old = dir_.Path("old.db");
  {
    Connection make(old);
    ASSERT_EQ(SQLITE_OK, make.Exec("CREATE TABLE opm_data ( domain varchar(25), subDomain "
                                   "varchar(25), key varchar(100), value TEXT, PRIMARY KEY "
                                   "(domain, subDomain, key) ); CREATE TABLE opm_meta ( key "
                                   "varchar(25), value TEXT, constraint pk PRIMARY KEY (key) );"
                                   "INSERT INTO opm_data VALUES ('d','s','k','v');"));
  }
  opmDb second(kFast);
  ASSERT_EQ(kOpdSuccess, second.opd_openSession(old));
  EXPECT_EQ("v", Value(second, "d", "s", "k"));
}

TEST_F(OpmDbTest, GarbageFileIsReplaced) {
  // The bytes lack SQLite's header text, so the file is not a database and opening may replace it.
  std::string path = dir_.WriteFile("opm.db", std::string(2048, 'G'), 0600);
  dir_.WriteFile("opm.db-journal", std::string(512, 'J'), 0600);
  opmDb db(kFast);
  ASSERT_EQ(kOpdSuccess, db.opd_openSession(path));
  EXPECT_EQ(0600, Mode(path));
  // The old journal must go with the file, because SQLite finds a journal by its name and would
  // associate a leftover with the new database.
  EXPECT_EQ(-1, Mode(path + "-journal"));
  EXPECT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "s", "k", "v"));
  EXPECT_EQ("v", Value(db, "d", "s", "k"));
}

TEST_F(OpmDbTest, BusyDatabaseIsReportedAndKept) {
  std::string path = dir_.Path("opm.db");
  {
    opmDb writer(kFast);
    ASSERT_EQ(kOpdSuccess, writer.opd_openSession(path));
    ASSERT_EQ(kOpdSuccess, writer.opd_setValueWithFields("d", "s", "k", "kept"));
  }
  opmDb open(kFast);
  ASSERT_EQ(kOpdSuccess, open.opd_openSession(path));

  Connection holder(path);
  // Takes the lock immediately, without writing anything, so both the new open and the write below
  // run into it.
  ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE"));
  opmDb late(kFast);
  EXPECT_EQ(kOpdErrBusy, late.opd_openSession(path));
  EXPECT_FALSE(late.opd_isInitialized());
  EXPECT_EQ(kOpdErrBusy, open.opd_setValueWithFields("d", "s", "k", "new"));
  ASSERT_EQ(SQLITE_OK, holder.Exec("COMMIT"));

  // The old value shows two things: the busy open did not recreate the file, and the refused write
  // left no trace.
  EXPECT_EQ("kept", Value(open, "d", "s", "k"));
  EXPECT_EQ(kOpdSuccess, late.opd_openSession(path));
}

TEST_F(OpmDbTest, UncommittedCreationIsAFailureAndKeepsTheFile) {
  // A reader holding the empty file keeps the creation from committing.
  std::string path = dir_.WriteFile("opm.db", "", 0600);
  Connection reader(path);
  ASSERT_EQ(SQLITE_OK, reader.Exec("BEGIN"));
  // A plain BEGIN takes no lock; this first read takes the shared one and keeps it until COMMIT. A
  // writer can prepare its changes meanwhile but can't commit them.
  ASSERT_EQ("0", reader.One("SELECT count(*) FROM sqlite_master"));
  opmDb db(kFast);
  EXPECT_EQ(kOpdErrBusy, db.opd_openSession(path));
  EXPECT_FALSE(db.opd_isInitialized());
  ASSERT_EQ(SQLITE_OK, reader.Exec("COMMIT"));
  EXPECT_EQ("0", reader.One("SELECT count(*) FROM sqlite_master"));
  EXPECT_EQ(0600, Mode(path));

  // The same object can try again after a failed open.
  EXPECT_EQ(kOpdSuccess, db.opd_openSession(path));
  EXPECT_EQ("1", reader.One("SELECT value FROM opm_meta WHERE key='schema_version'"));
}

TEST_F(OpmDbTest, WritesReplaceAndDeletes) {
  opmDb db(kFast);
  ASSERT_EQ(kOpdSuccess, db.opd_openSession(dir_.Path("opm.db")));
  EXPECT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "s", "k1", "first"));
  EXPECT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "s", "k1", "second"));
  EXPECT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "s", "k2", ""));
  EXPECT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "other", "k1", "x"));
  std::vector<opmData> rows;
  // An empty key drops that condition, so k1 and k2 both match while the record under "other" does
  // not.
  ASSERT_EQ(kOpdSuccess, db.opd_getRecordsWithFields({"key", "value"}, "d", "s", "", rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("second", Value(db, "d", "s", "k1"));
  EXPECT_EQ("", Value(db, "d", "s", "k2"));

  EXPECT_EQ(kOpdErrInvalidArgs, db.opd_setValueWithFields("", "s", "k", "v"));
  EXPECT_EQ(kOpdErrInvalidArgs, db.opd_getRecordsWithFields({}, "d", "s", "k", rows));
  // Column names can't be bound as values, so anything outside the four permitted names is
  // refused.
  EXPECT_EQ(kOpdErrInvalidArgs,
            db.opd_getRecordsWithFields({"value FROM opm_data; --"}, "d", "s", "k", rows));
  // Only the key may be empty in a delete; an empty sub-domain is refused rather than widening the
  // delete to the whole domain.
  EXPECT_EQ(kOpdErrInvalidArgs, db.opd_deleteRecordWithFields("d", "", "k1"));

  EXPECT_EQ(kOpdSuccess, db.opd_deleteRecordWithFields("d", "s", ""));  // the whole sub-domain
  EXPECT_EQ("<none>", Value(db, "d", "s", "k1"));
  EXPECT_EQ("<none>", Value(db, "d", "s", "k2"));
  EXPECT_EQ("x", Value(db, "d", "other", "k1"));
  EXPECT_EQ(kOpdSuccess, db.opd_checkDBfileWriteable());
  EXPECT_EQ("<none>", Value(db, "DummyDomain", "DummySubDomain", "DummyKey"));

  ASSERT_EQ(kOpdSuccess, db.opd_closeSession());
  EXPECT_EQ(kOpdErrNotOpen, db.opd_setValueWithFields("d", "s", "k", "v"));
  EXPECT_EQ(kOpdErrNotOpen, db.opd_deleteRecordWithFields("d", "s", "k"));
}

TEST_F(OpmDbTest, TextsAreNeverRunAsSql) {
  opmDb db(kFast);
  ASSERT_EQ(kOpdSuccess, db.opd_openSession(dir_.Path("opm.db")));
  const std::string attacks[] = {
      "it's",
      "x'); DROP TABLE opm_data; --",
      "' OR '1'='1",
      "\"; DELETE FROM opm_meta; --",
  };
  for (const std::string& text : attacks) {
    ASSERT_EQ(kOpdSuccess, db.opd_setValueWithFields(text, text, text, text)) << text;
    EXPECT_EQ(text, Value(db, text, text, text));
  }
  // "' OR '1'='1" as a key matches only itself.
  EXPECT_EQ("<none>", Value(db, "d", "s", "' OR '1'='1"));
  ASSERT_EQ(kOpdSuccess, db.opd_deleteRecordWithFields("' OR '1'='1", "' OR '1'='1", ""));
  std::vector<opmData> rows;
  ASSERT_EQ(kOpdSuccess, db.opd_getRecordsWithFields({"domain"}, "", "", "", rows));
  // Four records were stored, one per text, and the delete removed the one whose domain and
  // sub-domain equal the quoted text: 4 - 1 = 3. Had that text run as a condition, it would have
  // matched all four.
  EXPECT_EQ(3u, rows.size());
  std::string version, compatibility;
  // Reading the version also shows that opm_meta still has its rows.
  ASSERT_EQ(kOpdSuccess, db.opd_getOpdSchemaVersion(version, compatibility));
  EXPECT_EQ("1", version);
}

TEST_F(OpmDbTest, CorruptionFoundLaterIsRepaired) {
  std::string path = dir_.Path("opm.db");
  opmDb db(kFast);
  ASSERT_EQ(kOpdSuccess, db.opd_openSession(path));
  ASSERT_EQ(kOpdSuccess, db.opd_setValueWithFields("d", "s", "k", "v"));
  // Overwrite the file's header behind the open connection.
  FILE* file = fopen(path.c_str(), "r+b");
  ASSERT_NE(nullptr, file);
  std::string junk(4096, 'Z');
  // Mode "r+b" overwrites in place without truncating. SQLite's header is the first 100 bytes, so
  // 4096 bytes cover it completely.
  fwrite(junk.data(), 1, junk.size(), file);
  fclose(file);
  std::vector<opmData> rows;
  // The read only reports the corruption; repair is a separate call, and it starts an empty file,
  // so the stored record is lost.
  EXPECT_EQ(kOpdErrCorrupt, db.opd_getRecordsWithFields({"value"}, "d", "s", "k", rows));
  EXPECT_EQ(kOpdSuccess, db.opd_tryDBDeleteRecreate());
  EXPECT_TRUE(db.opd_isInitialized());
  EXPECT_EQ("<none>", Value(db, "d", "s", "k"));
  EXPECT_EQ(0600, Mode(path));
}

// SQLITE_IOERR_READ is an extended code, 10 + 256 = 266, whose low byte is SQLITE_IOERR (10). It
// must still map to the I/O status.
TEST_F(OpmDbTest, StatusMapping) {
  struct Case {
    int sqlite;
    OpdStatus status;
  } cases[] = {{SQLITE_OK, kOpdSuccess},        {SQLITE_DONE, kOpdSuccess},
               {SQLITE_READONLY, kOpdErrAuth},  {SQLITE_CANTOPEN, kOpdErrAuth},
               {SQLITE_BUSY, kOpdErrBusy},      {SQLITE_NOMEM, kOpdErrNoMemory},
               {SQLITE_FULL, kOpdErrIO},        {SQLITE_IOERR_READ, kOpdErrIO},
               {SQLITE_NOTADB, kOpdErrCorrupt}, {SQLITE_CORRUPT, kOpdErrCorrupt},
               {SQLITE_EMPTY, kOpdErrNotFound}, {SQLITE_CONSTRAINT, kOpdErrConstraint},
               {SQLITE_MISMATCH, kOpdErrOther}, {SQLITE_ERROR, kOpdErrOther}};
  // The code is added to the message because every row fails on the same source line.
  for (const Case& c : cases)
    EXPECT_EQ(c.status, MapSqliteResultToOpdStatus(c.sqlite)) << c.sqlite;
}

TEST_F(OpmDbTest, EncryptsWithTheFirstKeyThatExists) {
  GenerateOpmKeys();
  opmDb db(kFast);
  const char* value = "pw";
  std::string encrypted;
  // No session is open here: encrypting needs a key but no database.
  ASSERT_EQ(kOpdSuccess, db.opd_tryEncrypting(value, encrypted));
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  // Decrypting with key1 alone shows which key was chosen.
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, CurrentOpmKeys().key1));
  std::string plain;
  ASSERT_EQ(CE_OK, engine.decrypt(encrypted, plain));
  EXPECT_EQ("pw", plain);
}

}  // namespace
}  // namespace velna::stores
