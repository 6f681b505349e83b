/*
 * Extracts small ZIP archives into temporary folders and reads the result back: contents, modes,
 * links, extended attributes, callback events and log lines. Most archives come from ZipBuilder,
 * one from the zip program. Large contents are not kept for comparison: Pattern produces the same
 * bytes again from the same size and seed. Callback tests pass a CallbackLog as user data, which
 * Record fills and which also tells Record when to skip or stop. Work that changes the whole
 * process, such as a memory limit or a new root, runs in a child process that reports through its
 * exit code.
 */
#include "package_manager/extract/unzip_handler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/extract/unzip_test_support_testutil.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using testing::ExistsNoFollow;
using testing::LinkText;
using testing::ModeOf;
using testing::Snapshot;
using testing::ZipBuilder;
using testing::ZipEntrySpec;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// The mask can only be read by setting it, so a value is put in and the old one restored at once.
// Between the two calls the whole process runs with 022, so call this while no other thread
// creates files.
mode_t CurrentUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// The same size and seed give the same bytes, so a test can write a file and later compare it with
// a fresh call. Blocks of 4096 bytes alternate, noise first, then letters from "a" to "p"; a
// result of up to 4096 bytes is therefore noise only. The unsigned arithmetic is meant to wrap.
std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Half text-like, half noise: compresses, but not to nothing.
    out[i] =
        (i / 4096) % 2 ? static_cast<char>('a' + (x >> 16) % 16) : static_cast<char>(x >> 24);
  }
  return out;
}

// An archive with the kinds of entries a package holds.
ZipBuilder PackageArchive() {
  // The order of entries matters: the link stands before its target and the read-only folder
  // before the file inside it, so an extractor that finished each entry on the spot would fail on
  // them. "app/many/" has no folder entry of its own and must be made as a missing parent.
  ZipBuilder zip;
  zip.folder("app/", 0755)
      .link("app/current", "bin/tool")  // points at a file extracted later
      .folder("app/bin/", 0555)         // read-only: its mode comes after its contents
      .file("app/bin/tool", "#!/bin/sh\necho tool\n", 0755)
      .file("app/readme.txt", "read me\n", 0644)
      .file("app/private.txt", "secret\n", 0600)
      .folder("app/empty/", 0700)
      .file("app/setuid", "suid\n", 04755)
      .file("app/setgid-sticky", "sgid\n", 03755)
      .file("app/everyone", "w\n", 0777)
      .file("app/nomode", "n\n", 0);
  // Stored without compression, so the data takes the path that copies bytes instead of inflating
  // them.
  ZipEntrySpec stored;
  stored.name = "app/stored.bin";
  stored.data = Pattern(70000, 1);
  stored.deflate = false;
  zip.add(stored);
  // With a data descriptor the sizes and the CRC follow the data, so an extractor cannot take them
  // from the local header and needs the central directory.
  ZipEntrySpec described;
  described.name = "app/descriptor.bin";
  described.data = Pattern(300000, 2);
  described.dataDescriptor = true;
  zip.add(described);
  ZipEntrySpec large;
  large.name = "app/large.bin";
  large.data = Pattern(5 << 20, 3);
  zip.add(large);
  // 1000 bytes fit the ordinary 32-bit size fields, so the ZIP64 form has to be asked for; this
  // tests the wide fields without a file of 4 GiB.
  ZipEntrySpec wide;
  wide.name = "app/zip64.bin";
  wide.data = Pattern(1000, 4);
  wide.zip64 = true;
  zip.add(wide);
  // Forty files of 1000 to 21,163 bytes, each with its own seed from 10 to 49, give several
  // workers something to do at once, and a mix-up between two files would show as wrong contents.
  for (int i = 0; i < 40; ++i) {
    zip.file("app/many/f" + std::to_string(i) + ".txt", Pattern(1000 + 517 * i, 10 + i), 0644);
  }
  return zip;
}

// The parameter is the number of worker threads handed to setThreadCount.
class UnzipHandlerTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(UnzipHandlerTest, ExtractsAPackageWithModesFoldersAndLinks) {
  TempDir dir;
  const std::string archive = PackageArchive().writeTo(dir.Path("package.zip"));
  const std::string out = dir.Path("out");
  UnzipHandler handler;
  handler.setThreadCount(GetParam());
  ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));

  EXPECT_EQ(ReadFile(out + "/app/bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(ModeOf(out + "/app/bin/tool"), 0755);
  // The folder ends up without write permission although "tool" was written into it, which for an
  // ordinary user works only when the folder's mode is applied after its contents.
  EXPECT_EQ(ModeOf(out + "/app/bin"), 0555);
  EXPECT_EQ(ModeOf(out + "/app/readme.txt"), 0644);
  EXPECT_EQ(ModeOf(out + "/app/private.txt"), 0600);
  EXPECT_EQ(ModeOf(out + "/app/empty"), 0700);
  // No setuid, setgid, sticky or world-write bit from an archive.
  EXPECT_EQ(ModeOf(out + "/app/setuid"), 0755);
  // 03755 is setgid (02000) plus sticky (01000) plus 0755; only 0755 may remain.
  EXPECT_EQ(ModeOf(out + "/app/setgid-sticky"), 0755);
  // Only the world-write bit goes: 0777 less 0002 is 0775. The process mask is not applied to a
  // mode that comes from an entry; with a mask of 022 the result would otherwise be 0755.
  EXPECT_EQ(ModeOf(out + "/app/everyone"), 0775);
  // An entry that carries no mode gets 0644 less the process mask: 0644 under a mask of 022, 0600
  // under 077.
  EXPECT_EQ(ModeOf(out + "/app/nomode"), static_cast<int>(0644 & ~CurrentUmask()));
  EXPECT_EQ(LinkText(out + "/app/current"), "bin/tool");
  // Reading through the link shows that its relative text resolves from the folder the link lies
  // in.
  EXPECT_EQ(ReadFile(out + "/app/current"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(ReadFile(out + "/app/stored.bin"), Pattern(70000, 1));
  EXPECT_EQ(ReadFile(out + "/app/descriptor.bin"), Pattern(300000, 2));
  EXPECT_EQ(ReadFile(out + "/app/large.bin"), Pattern(5 << 20, 3));
  EXPECT_EQ(ReadFile(out + "/app/zip64.bin"), Pattern(1000, 4));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(ReadFile(out + "/app/many/f" + std::to_string(i) + ".txt"),
              Pattern(1000 + 517 * i, 10 + i));
  }
  chmod((out + "/app/bin").c_str(), 0755);  // let the temp folder go
}

// One worker and four workers must both satisfy every check of the parameterized test.
INSTANTIATE_TEST_SUITE_P(Threads, UnzipHandlerTest, ::testing::Values(1u, 4u));

TEST(UnzipHandler, ParallelAndSequentialExtractionGiveTheSameTree) {
  TempDir dir;
  const std::string archive = PackageArchive().writeTo(dir.Path("package.zip"));
  // Slot 0 holds the tree made by one thread, slot 1 the tree made by eight.
  std::map<std::string, std::string> trees[2];
  for (unsigned threads : {1u, 8u}) {
    const std::string out = dir.Path("out" + std::to_string(threads));
    UnzipHandler handler(archive.c_str());
    handler.setThreadCount(threads);
    ASSERT_TRUE(handler.unzipTo(out.c_str(), false, UnzipHandler::kEntryMode));
    trees[threads == 1 ? 0 : 1] = Snapshot(out);
    // The folder is made writable only after the snapshot, so this cannot change what is compared.
    chmod((out + "/app/bin").c_str(), 0755);
  }
  EXPECT_EQ(trees[0], trees[1]);
  // Two empty trees would also be equal. The archive has 55 entries, so a count above 50 shows
  // that the comparison covered real output.
  EXPECT_GT(trees[0].size(), 50u);
}

TEST(UnzipHandler, ExtractsAnArchiveWrittenByInfoZip) {
  // A real tool's archive, written to a pipe so that every entry carries a
  // data descriptor, with a symbolic link stored as a link.
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("src/tree/sub"));
  dir.WriteFile("src/tree/a.txt", "alpha\n", 0640);
  dir.WriteFile("src/tree/sub/b.bin", Pattern(200000, 7), 0755);
  ASSERT_EQ(symlink("sub/b.bin", dir.Path("src/tree/link").c_str()), 0);
  // The cd makes the entry names start with "tree/". With -y the link is stored as a link; without
  // it zip would store the contents of b.bin and the LinkText check below would fail. The test
  // needs the zip program to be installed.
  auto made = velna::testing::RunProgram(
      "/bin/sh", {"-c", "cd '" + dir.Path("src") + "' && zip -q -r -y - tree > ../real.zip"});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  UnzipHandler handler;
  const std::string out = dir.Path("out");
  ASSERT_TRUE(handler.unzip(dir.Path("real.zip").c_str(), out.c_str(), false,
                            UnzipHandler::kEntryMode));
  EXPECT_EQ(ReadFile(out + "/tree/a.txt"), "alpha\n");
  EXPECT_EQ(ModeOf(out + "/tree/a.txt"), 0640);
  EXPECT_EQ(ReadFile(out + "/tree/sub/b.bin"), Pattern(200000, 7));
  EXPECT_EQ(ModeOf(out + "/tree/sub/b.bin"), 0755);
  EXPECT_EQ(LinkText(out + "/tree/link"), "sub/b.bin");
}

TEST(UnzipHandler, FixedModeAndFlattening) {
  TempDir dir;
  const std::string archive = ZipBuilder()
                                  .folder("d/")
                                  .file("d/x", "x", 0755)
                                  .file("d/e/y", "y", 0600)
                                  .writeTo(dir.Path("a.zip"));
  UnzipHandler handler;
  // Flattening keeps the last component only, so "d/e/y" becomes "y", and the folder entry "d/"
  // creates nothing. The fixed mode 0640 replaces both 0755 and 0600.
  ASSERT_TRUE(handler.unzip(archive.c_str(), dir.Path("flat").c_str(), true, 0640));
  EXPECT_EQ(ReadFile(dir.Path("flat/x")), "x");
  EXPECT_EQ(ReadFile(dir.Path("flat/y")), "y");
  EXPECT_EQ(ModeOf(dir.Path("flat/x")), 0640);
  EXPECT_EQ(ModeOf(dir.Path("flat/y")), 0640);
  EXPECT_FALSE(ExistsNoFollow(dir.Path("flat/d")));
}

TEST(UnzipHandler, ReextractionReplacesEarlierOutput) {
  TempDir dir;
  const std::string archive = ZipBuilder()
                                  .file("a.txt", "new content", 0644)
                                  .link("l", "a.txt")
                                  .file("ro.txt", "read only", 0444)
                                  .writeTo(dir.Path("a.zip"));
  const std::string out = dir.Path("out");
  velna::testing::MakeDirs(out);
  // The earlier file has 26 bytes and the new content 11, so writing over it without cutting it
  // off would leave an old tail behind.
  dir.WriteFile("out/a.txt", "old content that is longer");
  UnzipHandler handler;
  // The first round replaces the longer file; the second meets the link and the 0444 file left by
  // the first. An ordinary user cannot open that file for writing, and a link cannot be made over
  // an existing name, so both have to be replaced rather than reused.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));
  }
  EXPECT_EQ(ReadFile(out + "/a.txt"), "new content");
  EXPECT_EQ(LinkText(out + "/l"), "a.txt");
  EXPECT_EQ(ReadFile(out + "/ro.txt"), "read only");
}

// What Record sees and how it should answer. The thread is taken when the object is constructed,
// so construct it on the thread that will call the handler. There is no lock, because the handler
// makes its callbacks one at a time.
struct CallbackLog {
  std::vector<std::string> events;
  std::thread::id thread = std::this_thread::get_id();
  bool otherThread = false;
  uint64_t bytes = 0;
  std::string skip;
  std::string stopOnData;
};

// Events are stored as the action number, the name and " dir" for folders, such as "3 f/ dir".
// Data callbacks are left out of the list because their number depends on the buffer size; only
// their bytes are added up.
ZLibCallbackAction Record(ZLibCBData* data) {
  auto* log = static_cast<CallbackLog*>(data->userData);
  if (std::this_thread::get_id() != log->thread) log->otherThread = true;
  // Copied because the pointer in the record is valid only during the call.
  const std::string name = data->entryName;
  if (data->action == kZLibDataWritten) {
    log->bytes += data->byteCount;
    if (name == log->stopOnData) return kZLibStop;
    return kZLibContinue;
  }
  log->events.push_back(std::to_string(data->action) + " " + name +
                        (data->isDirectory ? " dir" : ""));
  if (data->action == kZLibEntryBegins && name == log->skip) return kZLibSkip;
  return kZLibContinue;
}

TEST(UnzipHandler, CallbacksRunOnTheCallingThreadAndCanSkip) {
  TempDir dir;
  ZipBuilder zip;
  zip.folder("f/")
      .link("f/l", "keep.txt")
      .file("f/skip.txt", "skipped")
      .file("f/keep.txt", "kept");
  for (int i = 0; i < 20; ++i) zip.file("f/n" + std::to_string(i), Pattern(40000, i));
  const std::string archive = zip.writeTo(dir.Path("a.zip"));
  for (unsigned threads : {1u, 4u}) {
    CallbackLog log;
    log.skip = "f/skip.txt";
    UnzipHandler handler(archive.c_str());
    handler.setThreadCount(threads);
    handler.setCallback(&Record, &log);
    const std::string out = dir.Path("out" + std::to_string(threads));
    ASSERT_TRUE(handler.unzipTo(out.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_FALSE(log.otherThread);
    EXPECT_FALSE(ExistsNoFollow(out + "/f/skip.txt"));
    EXPECT_EQ(ReadFile(out + "/f/keep.txt"), "kept");
    // The sum is 4 bytes for "kept" plus 20 files of 40,000, or 800,004. Neither the skipped file
    // nor the text of the link counts as written data.
    EXPECT_EQ(log.bytes, 4u + 20 * 40000u);
    auto has = [&](const std::string& event) {
      return std::find(log.events.begin(), log.events.end(), event) != log.events.end();
    };
    EXPECT_TRUE(has("3 f/ dir"));
    EXPECT_TRUE(has("1 f/skip.txt"));
    // A skipped entry is announced with a begin event but gets no finish event, so a caller that
    // pairs the two must allow for this.
    EXPECT_FALSE(has("3 f/skip.txt"));
    EXPECT_TRUE(has("1 f/keep.txt"));
    EXPECT_TRUE(has("3 f/keep.txt"));
    EXPECT_TRUE(has("3 f/l"));  // the link was made
    // Each file's begin comes before its finish.
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f/n" + std::to_string(i);
      // Events of different files may interleave when several workers run, so the order is checked
      // for each file by itself.
      auto begin = std::find(log.events.begin(), log.events.end(), "1 " + name);
      auto end = std::find(log.events.begin(), log.events.end(), "3 " + name);
      ASSERT_NE(begin, log.events.end());
      EXPECT_LT(begin, end);
    }
  }
}

TEST(UnzipHandler, StopFromTheDataCallbackFailsAndRemovesTheFile) {
  TempDir dir;
  const std::string archive =
      ZipBuilder().file("big.bin", Pattern(3 << 20, 5)).writeTo(dir.Path("a.zip"));
  CallbackLog log;
  // Record answers kZLibStop at the first data callback, when part of the file may already be on
  // disk; that part has to be gone afterwards.
  log.stopOnData = "big.bin";
  UnzipHandler handler(archive.c_str());
  handler.setCallback(&Record, &log);
  EXPECT_FALSE(handler.unzipTo(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_FALSE(ExistsNoFollow(dir.Path("out/big.bin")));
}

TEST(UnzipHandler, AppleDoubleCompanionBecomesExtendedAttributes) {
  TempDir dir;
  // The first value has 16 bytes and the second 3; the lengths checked below depend on them.
  const std::string companion = testing::MakeAppleDouble(
      {{"com.apple.quarantine", "0081;5f1;Safari;"}, {"org.test.tag", "red"}});
  const std::string archive = ZipBuilder()
                                  .folder("d/")
                                  .file("d/x", "data")
                                  .folder("__MACOSX/")
                                  .folder("__MACOSX/d/")
                                  .file("__MACOSX/d/._x", companion)
                                  .file("__MACOSX/d/other", "metadata")
                                  .file("__MACOSX/._gone", companion)
                                  .writeTo(dir.Path("a.zip"));
  const std::string out = dir.Path("out");
  // The recorder has to exist before the extraction starts, or the log lines checked below would
  // be missed.
  VORERaruz::testing::UtilLogRecorder logs;
  UnzipHandler handler;
  ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(ReadFile(out + "/d/x"), "data");
  // Nothing below "__MACOSX" reaches the disk: neither its folders, nor the companions, nor
  // "other", which lacks the "._" prefix and so is no companion.
  EXPECT_FALSE(ExistsNoFollow(out + "/__MACOSX"));
  // A companion without its file leaves an empty file with the attributes.
  EXPECT_EQ(ReadFile(out + "/gone"), "");

  // Where the file system has no user attributes the companion is skipped
  // with a log line.
  char value[64] = {};
  const ssize_t n =
      getxattr((out + "/d/x").c_str(), "user.com.apple.quarantine", value, sizeof value);
  // errno is looked at right after getxattr, before any other call can change it.
  if (n < 0 && errno == ENOTSUP) {
    EXPECT_TRUE(logs.Count("Extended attributes are not supported") > 0);
  } else {
    ASSERT_EQ(n, 16);
    // Attribute values carry no closing NUL, so the string is built with its length.
    EXPECT_EQ(std::string(value, 16), "0081;5f1;Safari;");
    ASSERT_EQ(getxattr((out + "/d/x").c_str(), "user.org.test.tag", value, sizeof value), 3);
    EXPECT_EQ(std::string(value, 3), "red");
    // The Finder information is not in the list given above; MakeAppleDouble adds it by itself. It
    // has a fixed size of 32 bytes, which begin with the four-letter type and creator codes.
    ASSERT_EQ(
        getxattr((out + "/d/x").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 32);
    EXPECT_EQ(std::string(value, 8), "TEXTttxt");
  }
}

TEST(UnzipHandler, DamagedAppleDoubleCompanionFails) {
  TempDir dir;
  const std::string archive = ZipBuilder()
                                  .file("x", "data")
                                  .file("__MACOSX/._x", "not apple double")
                                  .writeTo(dir.Path("a.zip"));
  UnzipHandler handler;
  // A companion that cannot be parsed fails the whole run, unlike one that is merely too large or
  // whose attributes the file system refuses.
  EXPECT_FALSE(
      handler.unzip(archive.c_str(), dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
}

// A companion above 16 MiB is never read: its file is extracted without its
// attributes, the extraction goes on, and the log says why.
TEST(UnzipHandler, AppleDoubleCompanionAbove16MiBIsSkipped) {
  TempDir dir;
  std::string companion = testing::MakeAppleDouble({{"org.test.tag", "red"}});
  // 16,777,217 bytes, one more than 16 MiB. The front part stays a well-formed companion, so its
  // size is the only reason to skip it.
  companion.resize((16u << 20) + 1, '\0');
  const std::string archive = ZipBuilder()
                                  .file("x", "data")
                                  .file("__MACOSX/._x", companion)
                                  .file("y", "after")
                                  .writeTo(dir.Path("a.zip"));
  const std::string out = dir.Path("out");
  VORERaruz::testing::UtilLogRecorder logs;
  UnzipHandler handler;
  ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(ReadFile(out + "/x"), "data");
  EXPECT_EQ(ReadFile(out + "/y"), "after");
  EXPECT_FALSE(ExistsNoFollow(out + "/__MACOSX"));
  EXPECT_EQ(logs.Count("AppleDouble companion __MACOSX/._x is too large; skipped"), 1);
  char value[8];
  EXPECT_LT(getxattr((out + "/x").c_str(), "user.org.test.tag", value, sizeof value), 0);
}

// The user attributes of `path`, by name ("user.<name>" less "user.").
std::vector<std::string> UserAttributes(const std::string& path) {
  // The first listxattr call asks for the size only, the second fetches the names, each closed by
  // a NUL. For "user.a" and "user.bc" the loop reads at offset 0, then at 7. Names of other
  // namespaces, such as "security.", are passed over. A failed call or a file without attributes
  // gives an empty list.
  std::vector<std::string> names;
  const ssize_t size = listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return names;
  std::string list(static_cast<size_t>(size), '\0');
  const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string name(list.c_str() + at);
    if (name.rfind("user.", 0) == 0) names.push_back(name.substr(5));
    at += name.size() + 1;
  }
  return names;
}

// Attributes the file system refuses are skipped and told in one line with
// their count, never one line each: a companion of 65,535 attributes on a
// file system that keeps about a hundred, and a value over the kernel's
// 64 KiB, which refuses that value alone (the attributes after it are set).
TEST(UnzipHandler, RefusedAttributesAreToldInOneLine) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::string> mustHave;  // set whatever the file system
    const char* refusedFirst;           // "" when the file system decides
  };
  std::vector<std::pair<std::string, std::string>> many;
  // The names run from a00000 to a65534, all distinct, so none replaces another.
  for (int i = 0; i < 65535; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a%05d", i);
    many.emplace_back(name, "8 bytes.");
  }
  // In the first case the file system decides how many attributes fit, so only the Finder
  // information and the first attribute are required. In the second the refused value stands
  // before "org.test.tag", which shows that a refusal does not end the work.
  const Case cases[] = {
      {"65,535 attributes", many, {"com.apple.FinderInfo", "a00000"}, ""},
      {"a value over 64 KiB",
       {{"org.test.big", std::string(70000, 'b')}, {"org.test.tag", "red"}},
       {"com.apple.FinderInfo", "org.test.tag"},
       "user.org.test.big: Argument list too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string archive =
        ZipBuilder()
            .file("x", "data")
            .file("__MACOSX/._x", testing::MakeAppleDouble(c.attributes))
            .writeTo(dir.Path("a.zip"));
    const std::string out = dir.Path("out");
    VORERaruz::testing::UtilLogRecorder logs;
    UnzipHandler handler;
    ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ReadFile(out + "/x"), "data");
    // Without user attributes there is nothing to count, and this case has a log line of its own.
    if (logs.Count("Extended attributes are not supported") > 0) continue;
    const std::vector<std::string> stored = UserAttributes(out + "/x");
    for (const std::string& name : c.mustHave) {
      EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
    }
    // Every attribute is set or counted; the Finder information is one.
    const size_t total = c.attributes.size() + 1;
    // The expected count is worked out from what the file really holds. In the second case the
    // total is 3 (two attributes and the Finder information), 2 are stored, and the line must say
    // "1 of 3 skipped".
    const size_t skipped = total - stored.size();
    const std::string told = "Extended attributes of " + out +
                             "/x: " + std::to_string(skipped) + " of " + std::to_string(total) +
                             " skipped, the first ";
    // A file system that takes everything must produce no line at all.
    if (skipped == 0) {
      EXPECT_EQ(logs.Count("Extended attribute"), 0) << logs.Text();
      continue;
    }
    // The short text would match any line about attributes and the full text only the expected
    // one; a count of 1 for both means that no second line was written.
    EXPECT_EQ(logs.Count("Extended attribute"), 1) << logs.Text().substr(0, 2000);
    EXPECT_EQ(logs.Count(told + c.refusedFirst), 1) << logs.Text().substr(0, 2000);
  }
}

// Everything the process asks of the allocator, as an address-space limit
// would see it: the sanitizers' allocator reserves far more address space
// than any limit allows, so under them the bytes are counted instead.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
// Atomic because the worker threads allocate too.
std::atomic<uint64_t> g_bytesAsked{0};
constexpr uint64_t kAddressSpaceBound = uint64_t{2} << 30;
// fetch_add returns the sum before the addition, so size is added again to get the new sum. The
// hook runs inside the allocator, so it leaves with _exit, which runs no destructors or exit
// handlers. Code 3 is used for nothing else in the child.
void CountAllocation(const volatile void*, size_t size) {
  if (g_bytesAsked.fetch_add(size) + size > kAddressSpaceBound) _exit(3);
}
// Freed bytes are not taken off, so the sum is everything ever asked for, which is stricter than a
// limit on memory in use at one time.
void IgnoreFree(const volatile void*) {}
#endif

// Extracts the archive named by args[0] into args[1] within 2 GB: 0 when the
// extraction refused the companion as damaged and left the file whole.
VELNA_TEST_CHILD(ExtractWithinTwoGigabytes) {
#if defined(__SANITIZE_ADDRESS__)
  // The installer answers 0 when it fails. Exit code 10 means that the bound could not be set up,
  // so the extraction was never tried.
  if (__sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree) == 0) return 10;
#else
  const rlimit limit{uint64_t{2} << 30, uint64_t{2} << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
#endif
  VORERaruz::testing::UtilLogRecorder logs;
  UnzipHandler handler;
  const bool extracted =
      handler.unzip(args.at(0).c_str(), args.at(1).c_str(), false, UnzipHandler::kEntryMode);
  // Code 1 means the damaged companion was accepted, 2 that the log line was missing or repeated,
  // 4 that "x" does not hold its data. Each failure can so be told apart in the parent.
  if (extracted) return 1;
  if (logs.Count("Damaged AppleDouble companion: __MACOSX/._x") != 1) return 2;
  return ReadFile(args.at(1) + "/x") == "data" ? 0 : 4;
}

TEST(UnzipHandler, AmplifyingAppleDoubleCompanionIsRefusedWithinTwoGigabytes) {
  TempDir dir;
  const std::string archive = ZipBuilder()
                                  .file("x", "data")
                                  .file("__MACOSX/._x", testing::MakeAmplifyingAppleDouble())
                                  .writeTo(dir.Path("a.zip"));
  const auto result =
      velna::testing::RunChild("ExtractWithinTwoGigabytes", {archive, dir.Path("out")});
  // A signal would mean the child was killed, for example by abort after an allocation failure
  // that nobody caught; it is checked apart from the exit code.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
}

TEST(UnzipHandler, NavigationAndEntryInformation) {
  TempDir dir;
  ZipBuilder zip;
  zip.prefix(std::string(1000, 'S'))  // a self-extractor's stub in front
      .folder("conf/")
      .file("conf/a.txt", "a")
      .file("conf/settings.xml", "<x/>")
      .file("b.XML", "<y/>");
  const std::string archive = zip.writeTo(dir.Path("pkg.v2.zip"));
  UnzipHandler handler(archive.c_str());
  // Only the last suffix is removed, so "pkg.v2.zip" gives "pkg.v2".
  EXPECT_EQ(handler.defaultDestination(), dir.Path("pkg.v2"));
  // The offset counts from the start of the file, so the 1000 bytes in front are included.
  EXPECT_EQ(handler.getcentralOffset(), zip.centralDirOffset());

  // The upper-case extension has to find "conf/settings.xml", passing over the folder and "a.txt",
  // so the entry's index is 2.
  ASSERT_TRUE(handler.gotoFirstFile("XML"));
  UZ_FileInfo info;
  ASSERT_TRUE(handler.getFileInfo(&info));
  EXPECT_STREQ(info.name, "conf/settings.xml");
  EXPECT_EQ(info.localHeaderOffset, zip.localOffsets()[2]);
  EXPECT_EQ(info.nameLength, 17u);
  EXPECT_EQ(info.uncompressedSize, 4u);
  EXPECT_EQ(info.compressionMethod, 8u);
  // 0100000 marks a regular file and 0644 is its permission part; getFileInfo hands out both,
  // unlike the modes applied on disk.
  EXPECT_EQ(info.mode, 0100644u);
  EXPECT_FALSE(info.isDirectory);
  uint64_t position = 0;
  uint64_t number = 0;
  // Saved now because the next calls move on to "b.XML" and then to the end; the pair is what
  // gotoFile needs to come back.
  ASSERT_TRUE(handler.getFileOffset(&position, &number));
  EXPECT_EQ(number, 2u);
  ASSERT_TRUE(handler.gotoNextFile("xml"));
  ASSERT_TRUE(handler.getFileInfo(&info));
  EXPECT_STREQ(info.name, "b.XML");
  EXPECT_FALSE(handler.gotoNextFile("xml"));

  // Back to an entry by its position, then extract it alone.
  ASSERT_TRUE(handler.gotoFile(position, number));
  ASSERT_TRUE(handler.getFileInfo(&info));
  EXPECT_STREQ(info.name, "conf/settings.xml");
  // A position that does not belong to the entry number is refused and the current entry stays,
  // which is why unzipFile below still extracts "settings.xml".
  EXPECT_FALSE(handler.gotoFile(position + 1, number));
  ASSERT_TRUE(
      handler.unzipFile(dir.Path("one").c_str(), false, UnzipHandler::kEntryMode, true));
  EXPECT_EQ(ReadFile(dir.Path("one/conf/settings.xml")), "<x/>");
  EXPECT_FALSE(ExistsNoFollow(dir.Path("one/conf/a.txt")));

  // A null extension accepts any entry, so this lands on the folder "conf/".
  ASSERT_TRUE(handler.gotoFirstFile(nullptr));
  ASSERT_TRUE(handler.getFileInfo(&info));
  EXPECT_TRUE(info.isDirectory);
  EXPECT_TRUE(handler.closeZip());
  EXPECT_FALSE(handler.getFileInfo(&info));
  EXPECT_FALSE(handler.gotoFirstFile(nullptr));
  EXPECT_EQ(handler.getcentralOffset(), 0u);
}

TEST(UnzipHandler, DefaultDestinations) {
  struct Case {
    const char* archive;
    const char* destination;
  } cases[] = {
      {"/x/pkg.zip", "/x/pkg"},
      {"/x/noext", "/x/noext"},
      {"/x/a.b/noext", "/x/a.b/noext"},
      {"/x/a.tar.zip", "/x/a.tar"},
  };
  TempDir dir;
  // The same bytes serve each case, since only the path decides the destination.
  const std::string bytes = ZipBuilder().file("f", "f").build();
  for (const Case& c : cases) {
    const std::string path = dir.path() + c.archive;
    velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << bytes;
    // In "/x/a.b/noext" the dot belongs to a folder, so nothing may be cut there.
    UnzipHandler handler(path.c_str());
    EXPECT_EQ(handler.defaultDestination(), dir.path() + c.destination) << c.archive;
  }
}

TEST(UnzipHandler, WholeArchiveToDefaultDestination) {
  TempDir dir;
  const std::string archive =
      ZipBuilder().file("f.txt", "content").writeTo(dir.Path("pkg.zip"));
  UnzipHandler handler(archive.c_str());
  ASSERT_TRUE(handler.unzip(false));
  EXPECT_EQ(ReadFile(dir.Path("pkg/f.txt")), "content");
  // A handler without an archive answers false instead of extracting nothing successfully.
  UnzipHandler empty;
  EXPECT_FALSE(empty.unzip(false));
  EXPECT_FALSE(
      empty.unzip(dir.Path("missing.zip").c_str(), nullptr, false, UnzipHandler::kEntryMode));
}

TEST(UnzipHandler, SingleEntriesThenLinksAndFolderModes) {
  // The way extraction while downloading uses the handler: entries one by
  // one in any order, then the links and folder modes at the end.
  TempDir dir;
  ZipBuilder zip;
  zip.folder("ro/", 0555).link("ro/l", "f").file("ro/f", "file");
  const std::string archive = zip.writeTo(dir.Path("a.zip"));
  const std::string out = dir.Path("out");
  UnzipHandler handler(archive.c_str());
  std::vector<std::pair<uint64_t, uint64_t>> positions;
  for (bool more = handler.gotoFirstFile(nullptr); more; more = handler.gotoNextFile(nullptr)) {
    uint64_t position = 0, number = 0;
    ASSERT_TRUE(handler.getFileOffset(&position, &number));
    positions.emplace_back(position, number);
  }
  ASSERT_EQ(positions.size(), 3u);
  // In reverse order the file comes first, then the link, then the folder entry. The file's folder
  // therefore has to be made before its own entry is seen, and the 0555 mode has to wait.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    ASSERT_TRUE(handler.gotoFile(it->first, it->second));
    ASSERT_TRUE(handler.unzipFile(out.c_str(), false, UnzipHandler::kEntryMode, true));
  }
  EXPECT_FALSE(ExistsNoFollow(out + "/ro/l"));
  // Until handleSymlinks runs, the folder keeps a provisional mode; with 0555 in place an ordinary
  // user could not add the link.
  EXPECT_NE(ModeOf(out + "/ro"), 0555);
  ASSERT_TRUE(handler.handleSymlinks());
  EXPECT_EQ(LinkText(out + "/ro/l"), "f");
  EXPECT_EQ(ModeOf(out + "/ro"), 0555);
  chmod((out + "/ro").c_str(), 0755);
}

TEST(UnzipHandler, IncompleteArchiveDoesNotOpen) {
  // A download in progress: the end record is there, the directory not yet.
  TempDir dir;
  std::string bytes = ZipBuilder().file("a", Pattern(10000, 1)).file("b", "b").build();
  // The end record has 22 bytes when the archive has no comment, so this is where it starts.
  const size_t eocd = bytes.size() - 22;
  std::string partial = bytes;
  // A central directory header has 46 fixed bytes plus the name, so these 40 bytes all lie in the
  // last entry. The first entry stays readable, and the opening must still fail instead of
  // offering half a directory.
  for (size_t i = eocd - 40; i < eocd; ++i) partial[i] = '\0';
  std::ofstream(dir.Path("partial.zip"), std::ios::binary) << partial;
  std::ofstream(dir.Path("whole.zip"), std::ios::binary) << bytes;
  UnzipHandler handler;
  EXPECT_FALSE(handler.openZip2(dir.Path("partial.zip").c_str()));
  EXPECT_FALSE(handler.openZip2(dir.Path("missing.zip").c_str()));
  // The same handler opens the whole archive after two failures, so a failed opening leaves it
  // usable for another try.
  EXPECT_TRUE(handler.openZip2(dir.Path("whole.zip").c_str()));
}

TEST(UnzipHandler, CreateFolderAndFilePath) {
  TempDir dir;
  UnzipHandler handler;
  EXPECT_TRUE(handler.createFolder(dir.Path("a/b/c")));
  // An existing folder counts as success, so callers may repeat the call.
  EXPECT_TRUE(handler.createFolder(dir.Path("a/b/c")));
  EXPECT_TRUE(handler.createFilePath(dir.Path("x/y/file")));
  EXPECT_EQ(ModeOf(dir.Path("x/y")), static_cast<int>(0775 & ~CurrentUmask()));
  EXPECT_FALSE(handler.createFilePath("no-slash"));
  EXPECT_FALSE(handler.createFolder(""));
  dir.WriteFile("plain", "p");
  // A plain file in the way is refused, both as the folder itself and as a parent.
  EXPECT_FALSE(handler.createFolder(dir.Path("plain")));
  EXPECT_FALSE(handler.createFolder(dir.Path("plain/sub")));
  ASSERT_EQ(symlink(dir.Path("a").c_str(), dir.Path("link").c_str()), 0);
  // The link leads to a folder, but the last component is not followed, so it does not count as
  // one.
  EXPECT_FALSE(handler.createFolder(dir.Path("link")));

  // The mode carries the file type 0100000 as well; only the permission bits 0640 are applied.
  EXPECT_TRUE(handler.setAttribute(dir.Path("plain"), 0100640));
  EXPECT_EQ(ModeOf(dir.Path("plain")), 0640);
  // The setuid bit 04000 is dropped here just as in an extraction, leaving 0755.
  EXPECT_TRUE(handler.setAttribute(dir.Path("plain"), 0104755));
  EXPECT_EQ(ModeOf(dir.Path("plain")), 0755);
  EXPECT_FALSE(handler.setAttribute(dir.Path("plain"), 0));
  EXPECT_FALSE(handler.setAttribute(dir.Path("plain"), UnzipHandler::kEntryMode));
  // Never through a link.
  EXPECT_FALSE(handler.setAttribute(dir.Path("link"), 0100700));
  EXPECT_NE(ModeOf(dir.Path("a")), 0700);
}

// Runs inside a chroot of the test's temporary folder, where "/" is that
// folder.
VELNA_TEST_CHILD(FolderUnderRoot) {
  // chroot needs root rights; without them the child answers 10. It does not move the working
  // folder, so chdir follows to bring that inside the new root as well.
  if (chroot(args.at(0).c_str()) != 0 || chdir("/") != 0) return 10;
  UnzipHandler handler;
  // Cutting "/top" at its last slash leaves an empty parent, which has to be taken as "/" and not
  // as a failure.
  if (!handler.createFolder("/top")) return 1;
  if (!handler.createFilePath("/top2/file")) return 2;
  // The folder part is "/" itself, which already exists, so there is nothing to make.
  if (!handler.createFilePath("/file")) return 3;
  struct stat st {};
  if (stat("/top", &st) != 0 || !S_ISDIR(st.st_mode)) return 4;
  if (stat("/top2", &st) != 0 || !S_ISDIR(st.st_mode)) return 5;
  _exit(0);  // skip the leak check, which needs /proc
}

TEST(UnzipHandler, FolderDirectlyUnderTheRoot) {
  TempDir dir;
  const auto result = velna::testing::RunChild("FolderUnderRoot", {dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Seen from outside, the folders lie in the temporary folder, which confirms that the child
  // worked below its own root.
  EXPECT_TRUE(ExistsNoFollow(dir.Path("top")));
  EXPECT_TRUE(ExistsNoFollow(dir.Path("top2")));
}

TEST(UnzipHandler, EntriesOfOneNameLeaveTheLastWhole) {
  ZipBuilder zip;
  zip.file("keep.txt", "keep\n");
  for (unsigned version = 1; version <= 4; ++version) {
    // The four versions have 701,000 to 704,000 bytes and seeds 21 to 24. As both size and
    // contents differ, bytes left from another version would show.
    zip.file("dup/same.bin", Pattern(700'000 + version * 1000, 20 + version));
  }
  zip.file("dup/other.bin", Pattern(400'000, 30));
  TempDir dir;
  const std::string archive = zip.writeTo(dir.Path("dup.zip"));
  // The outcome of workers racing for one name can vary from run to run, so the extraction is
  // repeated into fresh folders.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const std::string out = dir.Path("out" + std::to_string(run));
    UnzipHandler handler;
    handler.setThreadCount(4);
    ASSERT_TRUE(handler.unzip(archive.c_str(), out.c_str(), false, UnzipHandler::kEntryMode));
    // Version 4 is the last in the archive, with 704,000 bytes and seed 24, and it must win
    // whichever worker finishes last. Comparing inside EXPECT_TRUE keeps a failure from printing
    // both files.
    EXPECT_TRUE(ReadFile(out + "/dup/same.bin") == Pattern(704'000, 24))
        << "torn or older entry";
    EXPECT_EQ(ReadFile(out + "/keep.txt"), "keep\n");
    EXPECT_TRUE(ReadFile(out + "/dup/other.bin") == Pattern(400'000, 30));
  }
}

}  // namespace
}  // namespace velna::PackageDownloadManager
