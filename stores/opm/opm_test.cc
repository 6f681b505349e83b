/*
 * Exercises the store's C-style calls end to end: a handle is opened on a file, values are written
 * and read through it, and the handle is freed. The fixture supplies a temporary folder and fake
 * machine sources, from which the encryption keys are made. Those keys are cached for the whole
 * process, so a test that changes the sources calls ResetOpmKeys before it opens the store again.
 * Two child procedures cover what one process cannot show: a value written by another process, and
 * a store used by another user.
 */
#include "stores/opm/opm.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "stores/common/fake_machine_sources_testutil.h"
#include "stores/opm/crypt_engine.h"
#include "stores/opm/internal/key_cache.h"
#include "stores/opm/internal/opm_lib.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace velna::stores {
namespace {

using testing::FakeMachineSources;
using testing::ScopedMachineSources;

// Writes args[2] under domain "ZIZI", sub-domain "ProxyCredentials", key
// args[1] into the store at args[0], with the machine's own sources.
VELNA_TEST_CHILD(OpmWriteValue) {
  OPMLibStruct* ref = opm_createLibRef(args.at(0).c_str());
  if (!ref) return 2;
  int result = opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", args.at(1).c_str(),
                                  args.at(2).c_str());
  // The handle is freed first, so it is released even after a failed write; exit code 3 stands for
  // either failure, 2 for a store that did not open.
  return opm_freeLibRef(&ref) == 0 && result == 0 ? 0 : 3;
}

// As another user, on a store file that user may read but not write:
// exits 0 when the value reads back and the write fails without harm.
VELNA_TEST_CHILD(OpmUseForeignFile) {
  FakeMachineSources sources;
  // A fake set in the parent does not reach this process, so the child installs its own, with the
  // same defaults and so the same keys.
  SetMachineSources(&sources);
  OPMLibStruct* ref = opm_createLibRef(args.at(0).c_str());
  if (!ref) return 2;
  int size = 0;
  int read =
      opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", nullptr, &size, 1);
  int write = opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "changed");
  opm_freeLibRef(&ref);
  SetMachineSources(nullptr);
  // The size is 6 for the stored "alice": five letters and the terminator.
  return read == 0 && size == 6 && write == kOpmFailure ? 0 : 3;
}

int Mode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Reads with the two-call protocol; the code of the failing call, or 0.
int Read(OPMLibStruct* ref, const char* key, std::string& value, int decrypt = 1) {
  int size = 0;
  int result =
      opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", key, nullptr, &size, decrypt);
  if (result != 0) return result;
  // The first call's size counts the terminator, so the buffer holds the whole answer; the 'X'
  // fill shows up in the value if the call leaves bytes unwritten.
  std::string buffer(static_cast<size_t>(size), 'X');
  char* data = buffer.data();
  result = opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", key, &data, &size, decrypt);
  if (result == 0) value = buffer.c_str();
  return result;
}

class OpmTest : public ::testing::Test {
 protected:
  OpmTest() : scoped_(&sources_) {
    // scoped_ is already built here, so the next keys are made from the fake sources and not taken
    // over from an earlier test.
    ResetOpmKeys();
    path_ = dir_.Path("store/opm.db");
  }
  ~OpmTest() override { ResetOpmKeys(); }

  OPMLibStruct* Open() { return opm_createLibRef(path_.c_str()); }

  velna::testing::TempDir dir_;
  std::string path_;
  FakeMachineSources sources_;
  // Declared after sources_, so it is destroyed first and the fake outlives its use.
  ScopedMachineSources scoped_;
};

TEST_F(OpmTest, SizeProtocolAndBuffers) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  // An arbitrary start value: a key that is not found must leave the size as it was.
  int size = 77;
  EXPECT_EQ(kOpmNotFound, opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "Unwritten",
                                             nullptr, &size, 1));
  EXPECT_EQ(77, size);

  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "Empty", ""));
  ASSERT_EQ(0, opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "Empty", nullptr, &size, 1));
  // An empty value is found and needs one byte, for the terminator; that sets it apart from a
  // missing key.
  EXPECT_EQ(1, size);

  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "User", "jdoe"));
  ASSERT_EQ(0, opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "User", nullptr, &size, 1));
  EXPECT_EQ(5, size);
  char exact[5];
  memset(exact, 'X', sizeof exact);
  char* buffer = exact;
  ASSERT_EQ(0, opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "User", &buffer, &size, 1));
  EXPECT_EQ(0, memcmp("jdoe", exact, 5));
  EXPECT_EQ(5, size);

  char big[8];
  // The 'X' fill shows that the call also clears the space after the text: 5 bytes for "jdoe" with
  // its terminator, then 3 more zeros.
  memset(big, 'X', sizeof big);
  buffer = big;
  size = 8;
  ASSERT_EQ(0, opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "User", &buffer, &size, 1));
  EXPECT_EQ(0, memcmp("jdoe\0\0\0\0", big, 8));

  char shortBuffer[4];
  memset(shortBuffer, 'X', sizeof shortBuffer);
  buffer = shortBuffer;
  // One byte short: the four letters would fit, but not the terminator. The call reports the
  // needed 5 and leaves the buffer untouched instead of cutting the text.
  size = 4;
  EXPECT_EQ(kOpmBufferTooSmall,
            opm_getValueForKey(ref, "ZIZI", "ProxyCredentials", "User", &buffer, &size, 1));
  EXPECT_EQ(5, size);
  EXPECT_EQ(0, memcmp("XXXX", shortBuffer, 4));

  std::string value;
  ASSERT_EQ(0, Read(ref, "Empty", value));
  EXPECT_EQ("", value);
  EXPECT_EQ(0, opm_freeLibRef(&ref));
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(0, opm_freeLibRef(&ref));  // a second free does nothing
}

TEST_F(OpmTest, StoredFormatIsUpperCaseHexUnderKey1) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyPassword", "s3cret"));
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyPassword", "s3cret!"));
  std::string raw;
  ASSERT_EQ(0, Read(ref, "ProxyPassword", raw, 0));
  // 32 hex digits are 16 bytes: the 7 characters of "s3cret!" padded to 16.
  EXPECT_EQ(32u, raw.size());
  EXPECT_EQ(std::string::npos, raw.find_first_not_of("0123456789ABCDEF"));
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  // Decrypting with key1 alone, outside the store, shows which key the write used; a read through
  // the store could have succeeded with a fallback key.
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, CurrentOpmKeys().key1));
  std::string plain;
  ASSERT_EQ(CE_OK, engine.decrypt(raw, plain));
  EXPECT_EQ("s3cret!", plain);
  ASSERT_EQ(0, Read(ref, "ProxyPassword", plain, 2));  // not 1: as stored
  EXPECT_EQ(raw, plain);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
  EXPECT_EQ(0600, Mode(path_));
  EXPECT_EQ(0700, Mode(dir_.Path("store")));
}

TEST_F(OpmTest, InvalidArguments) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  int size = 0;
  char storage[4];
  char* buffer = storage;
  char* nullBuffer = nullptr;
  EXPECT_EQ(-3, opm_getValueForKey(nullptr, "d", "s", "k", nullptr, &size, 1));
  EXPECT_EQ(-3, opm_getValueForKey(ref, nullptr, "s", "k", nullptr, &size, 1));
  EXPECT_EQ(-3, opm_getValueForKey(ref, "", "s", "k", nullptr, &size, 1));
  EXPECT_EQ(-3, opm_getValueForKey(ref, "d", "", "k", nullptr, &size, 1));
  EXPECT_EQ(-3, opm_getValueForKey(ref, "d", "s", "", nullptr, &size, 1));
  EXPECT_EQ(-3, opm_getValueForKey(ref, "d", "s", "k", nullptr, nullptr, 1));
  size = -1;
  EXPECT_EQ(-3, opm_getValueForKey(ref, "d", "s", "k", &buffer, &size, 1));
  size = 4;
  // A null buffer pointer asks for the size, but a pointer to a null buffer is an error, even with
  // a valid size.
  EXPECT_EQ(-3, opm_getValueForKey(ref, "d", "s", "k", &nullBuffer, &size, 1));
  EXPECT_EQ(-3, opm_setValueForKey(nullptr, "d", "s", "k", "v"));
  EXPECT_EQ(-3, opm_setValueForKey(ref, "d", "s", "k", nullptr));
  EXPECT_EQ(-3, opm_setValueForKey(ref, "", "s", "k", "v"));
  EXPECT_EQ(-3, opm_setValueForKey(ref, "d", "", "k", "v"));
  EXPECT_EQ(-3, opm_setValueForKey(ref, "d", "s", "", "v"));
  // A null address is an error, while the address of a null handle is accepted and returns 0.
  EXPECT_EQ(-3, opm_freeLibRef(nullptr));
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, InjectionThroughEveryText) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  // The same text serves as domain, sub-domain, key and value, so each of them carries a quote
  // that would end an SQL string if it were pasted into a statement.
  const char* attack = "a'); DROP TABLE opm_data; --";
  ASSERT_EQ(0, opm_setValueForKey(ref, attack, attack, attack, attack));
  int size = 0;
  ASSERT_EQ(0, opm_getValueForKey(ref, attack, attack, attack, nullptr, &size, 1));
  std::string buffer(static_cast<size_t>(size), '\0');
  char* data = buffer.data();
  ASSERT_EQ(0, opm_getValueForKey(ref, attack, attack, attack, &data, &size, 1));
  EXPECT_STREQ(attack, buffer.c_str());
  // Pasted into a query, this condition would be true for each row and find the record above;
  // taken as plain text it matches nothing.
  EXPECT_EQ(kOpmNotFound, opm_getValueForKey(ref, "' OR '1'='1", "' OR '1'='1", "' OR '1'='1",
                                             nullptr, &size, 1));
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, ValueUnderOtherKeysIsDeletedOnlyWhenEveryKeyExists) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "alice-p"));
  ASSERT_EQ(0, opm_freeLibRef(&ref));

  // Another user with no machine sources: key1 and key2 cannot be made, so
  // the value is kept.
  sources_.user = "bob";
  sources_.serial.reset();
  sources_.mac.reset();
  // Without the reset the cached keys of the writer would stay in use and the read would succeed.
  ResetOpmKeys();
  ref = Open();
  ASSERT_NE(nullptr, ref);
  EXPECT_TRUE(CurrentOpmKeys().key2.empty());
  std::string value;
  // A plain failure, not kOpmNotDecrypted: with keys missing, the text may still be readable once
  // they can be made.
  EXPECT_EQ(kOpmFailure, Read(ref, "ProxyUsername", value));
  ASSERT_EQ(0, opm_freeLibRef(&ref));

  // Back to the writer: readable.
  sources_ = FakeMachineSources();
  ResetOpmKeys();
  ref = Open();
  ASSERT_EQ(0, Read(ref, "ProxyUsername", value));
  EXPECT_EQ("alice-p", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));

  // Another user with every key: no key decrypts, the record is deleted.
  sources_.user = "bob";
  ResetOpmKeys();
  ref = Open();
  // The first read reports the failure and deletes the record, so the second finds none.
  EXPECT_EQ(kOpmNotDecrypted, Read(ref, "ProxyUsername", value));
  EXPECT_EQ(kOpmNotFound, Read(ref, "ProxyUsername", value));
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

// The stored text of `value` encrypted under `key`, as another program of
// the family (or this one under another key) writes it.
std::string EncryptedUnder(const std::string& key, const std::string& value) {
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  std::string hex;
  if (!engine.initialize(CE_ENCRYPTION_DEFAULT, key) || engine.encrypt(value, hex) != CE_OK) {
    return "";
  }
  return hex;
}

// Valid padding is no proof of the right key: a value whose text is not
// UTF-8 is read as stored and kept, and a value that the first key turns
// into such bytes by chance is read with the key that gives its text.
TEST_F(OpmTest, AValueThatPassesThePaddingIsReadAndKept) {
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  const OpmKeys keys = CurrentOpmKeys();
  ASSERT_FALSE(keys.key1.empty());
  ASSERT_FALSE(keys.key2.empty());

  // In UTF-8 the byte e4 opens a three-byte character, but an 's' follows where a continuation
  // byte must stand, so the text is invalid.
  const std::string latin1 = "p\xe4ss w\xf6rd";  // ISO-8859-1, not UTF-8
  ASSERT_EQ(
      0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyPassword", latin1.c_str()));
  std::string value;
  // The second read shows that the first one did not delete the record.
  for (int read = 0; read < 2; ++read) {
    ASSERT_EQ(0, Read(ref, "ProxyPassword", value)) << read;
    EXPECT_EQ(latin1, value);
  }

  // A text written under key2 whose decryption under key1 happens to end in
  // valid padding: found by trying texts in order, so always the same one.
  CryptEngine first(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(first.initialize(CE_ENCRYPTION_DEFAULT, keys.key1));
  std::string text, stored, underKey1;
  for (int i = 0; i < 100000 && underKey1.empty(); ++i) {
    text = "user-" + std::to_string(i);
    stored = EncryptedUnder(keys.key2, text);
    ASSERT_FALSE(stored.empty());
    // The loop goes on while underKey1 is empty, so a failed attempt clears whatever decrypt left
    // in it.
    if (first.decrypt(stored, underKey1) != CE_OK) underKey1.clear();
  }
  ASSERT_FALSE(underKey1.empty());
  ASSERT_NE(text, underKey1);
  // The store can pass over key1's result only if it does not look like text, so the bytes found
  // must fail this check.
  ASSERT_FALSE(CryptEngine::IsPlainText(underKey1));
  // Stored through the session, because opm_setValueForKey would encrypt the text again, and under
  // key1.
  ASSERT_EQ(kOpdSuccess, ref->session.opd_setValueWithFields("ZIZI", "ProxyCredentials",
                                                             "ProxyUsername", stored));
  ASSERT_EQ(0, Read(ref, "ProxyUsername", value));
  EXPECT_EQ(text, value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, WithoutPrimaryKeysTheFallbacksWriteAndRead) {
  sources_.serial.reset();  // key1 missing: key2 writes
  // The keys are cached, so the missing serial takes effect only after this.
  ResetOpmKeys();
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyPassword", "pw2"));
  std::string value;
  ASSERT_EQ(0, Read(ref, "ProxyPassword", value));
  EXPECT_EQ("pw2", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));

  sources_.mac.reset();  // neither: the default key writes
  ResetOpmKeys();
  ref = Open();
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyPassword", "pw3"));
  ASSERT_EQ(0, Read(ref, "ProxyPassword", value));
  EXPECT_EQ("pw3", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, GarbageAndCorruptFilesAreRecreated) {
  velna::testing::MakeDirs(dir_.Path("store"));
  // 3000 equal bytes are no database, yet opening must succeed by starting a new file.
  dir_.WriteFile("store/opm.db", std::string(3000, '\x7f'), 0600);
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "u"));

  // "r+b" overwrites the first 4096 bytes in place while ref is still open on the store; "wb"
  // would empty the file first.
  FILE* file = fopen(path_.c_str(), "r+b");
  ASSERT_NE(nullptr, file);
  std::string junk(4096, 'Z');
  fwrite(junk.data(), 1, junk.size(), file);
  fclose(file);
  // The read meets the corrupt file, the repair recreates it, the retry
  // finds nothing.
  std::string value;
  EXPECT_EQ(kOpmNotFound, Read(ref, "ProxyUsername", value));
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "u2"));
  ASSERT_EQ(0, Read(ref, "ProxyUsername", value));
  EXPECT_EQ("u2", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, UnwritableFileIsNeverDeleted) {
  std::string user = velna::testing::TestUserName();
  // Root is needed to give the folder away and to start the child as the other user.
  if (user.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "alice"));
  ASSERT_EQ(0, opm_freeLibRef(&ref));
  // The folder belongs to the other user, the file stays root's (readable).
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  // 0711 lets the other user pass through the temporary folder to the store without listing it.
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
  // Whoever owns a folder may delete the files in it, even those of others, so the child is able
  // to remove the file and the test shows that it does not.
  ASSERT_EQ(0, chown(dir_.Path("store").c_str(), entry->pw_uid, entry->pw_gid));
  ASSERT_EQ(0, chmod(path_.c_str(), 0644));

  velna::testing::ChildOptions options;
  options.runAsUser = user;
  auto result = velna::testing::RunChild("OpmUseForeignFile", {path_}, options);
  EXPECT_EQ(0, result.exitCode) << result.err;

  ref = Open();
  ASSERT_NE(nullptr, ref);
  std::string value;
  ASSERT_EQ(0, Read(ref, "ProxyUsername", value));
  EXPECT_EQ("alice", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
}

TEST_F(OpmTest, DefaultLocationIsTheUsersDataFolder) {
  velna::testing::ScopedSandboxRoot sandbox;
  velna::testing::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  std::string path;
  ASSERT_EQ(0, _opm_getPrefsFilePathWithFallbacks(nullptr, path));
  EXPECT_EQ(0u, path.rfind(sandbox.root() + "/", 0)) << path;
  EXPECT_NE(std::string::npos, path.find("/.local/share/Velna/ZIZI/opm.db")) << path;
  std::string machine;
  ASSERT_TRUE(_opm_getPrefsFilePathForType(machine, 1));
  EXPECT_EQ(sandbox.root() + "/var/lib/Velna/ZIZI/opm.db", machine);

  // A null path opens the default location, so the file must appear at the path computed above.
  OPMLibStruct* ref = opm_createLibRef(nullptr);
  ASSERT_NE(nullptr, ref);
  ASSERT_EQ(0, opm_setValueForKey(ref, "ZIZI", "ProxyCredentials", "ProxyUsername", "u"));
  ASSERT_EQ(0, opm_freeLibRef(&ref));
  EXPECT_EQ(0600, Mode(path));
  EXPECT_EQ(0700, Mode(path.substr(0, path.rfind('/'))));
}

TEST_F(OpmTest, ValueWrittenByAnotherProcessIsReadBack) {
  SetMachineSources(nullptr);  // both processes use the machine's own sources
  // Drops keys made from the fake; the child makes its own from the real sources, and both must
  // come out equal.
  ResetOpmKeys();
  auto result =
      velna::testing::RunChild("OpmWriteValue", {path_, "ProxyPassword", "p@ss'word"});
  ASSERT_EQ(0, result.exitCode) << result.err;
  OPMLibStruct* ref = Open();
  ASSERT_NE(nullptr, ref);
  std::string value;
  ASSERT_EQ(0, Read(ref, "ProxyPassword", value));
  EXPECT_EQ("p@ss'word", value);
  ASSERT_EQ(0, opm_freeLibRef(&ref));
  SetMachineSources(&sources_);
}

}  // namespace
}  // namespace velna::stores
