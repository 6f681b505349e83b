#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "package_manager/extract/internal/safe_paths.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract/unzip_test_support_testutil.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using testing::Crc32;
using testing::ExistsNoFollow;
using testing::LinkText;
using testing::RawDeflate;
using testing::Snapshot;
using testing::ZipBuilder;
using testing::ZipEntrySpec;
using velna::testing::MakeDirs;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// Each archive tries to write into the sibling folder "outside" of the
// destination "out"; "outside" holds one file that must survive.
struct EscapeCase {
  const char* label;
  std::function<ZipBuilder(const std::string& outside)> archive;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, NothingIsWrittenOutsideTheDestination) {
  for (unsigned threads : {1u, 4u}) {
    TempDir dir;
    const std::string outside = dir.Path("outside");
    MakeDirs(outside);
    dir.WriteFile("outside/keep", "keep");
    const std::string archive = GetParam().archive(outside).writeTo(dir.Path("evil.zip"));
    UnzipHandler handler(archive.c_str());
    handler.setThreadCount(threads);
    EXPECT_FALSE(handler.unzipTo(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
    auto left = Snapshot(outside);
    EXPECT_EQ(left.size(), 1u) << GetParam().label;
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
    EXPECT_FALSE(ExistsNoFollow(dir.Path("evil")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, EscapeTest,
    ::testing::Values(
        EscapeCase{"dotdot",
                   [](const std::string&) {
                     return ZipBuilder().file("ok", "1").file("../outside/evil", "x");
                   }},
        EscapeCase{
            "dotdot-inside",
            [](const std::string&) { return ZipBuilder().file("a/../../outside/evil", "x"); }},
        EscapeCase{
            "backslash",
            [](const std::string&) { return ZipBuilder().file("..\\outside\\evil", "x"); }},
        EscapeCase{"absolute",
                   [](const std::string& outside) {
                     return ZipBuilder().file(outside + "/evil", "x");
                   }},
        EscapeCase{
            "absolute-folder",
            [](const std::string& outside) { return ZipBuilder().folder(outside + "/evil/"); }},
        EscapeCase{"nul",
                   [](const std::string&) {
                     return ZipBuilder().file(std::string("ok\0/../../outside/evil", 22), "x");
                   }},
        EscapeCase{"link-escaping",
                   [](const std::string&) { return ZipBuilder().link("l", "../outside"); }},
        EscapeCase{"link-absolute",
                   [](const std::string& outside) { return ZipBuilder().link("l", outside); }},
        EscapeCase{"link-then-file-through-it",
                   [](const std::string&) {
                     return ZipBuilder().link("l", "../outside").file("l/evil", "x");
                   }},
        EscapeCase{"link-inside-then-through-it",
                   [](const std::string&) {
                     return ZipBuilder().folder("d/").link("l", "d").file("l/evil", "x");
                   }},
        EscapeCase{"link-chain",
                   [](const std::string&) {
                     // d/up points at the destination (allowed alone); "esc"
                     // would climb out through it.
                     return ZipBuilder()
                         .folder("d/")
                         .link("d/up", "..")
                         .link("esc", "d/up/../outside");
                   }},
        EscapeCase{
            "link-deep-dotdot",
            [](const std::string&) { return ZipBuilder().link("a/b/l", "../../../outside"); }}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) {
      std::string name = info.param.label;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

TEST(UnzipSecurity, LinksInsideTheDestinationAreMade) {
  TempDir dir;
  const std::string archive = ZipBuilder()
                                  .folder("d/")
                                  .file("d/f", "f")
                                  .link("d/up", "..")
                                  .link("d/self", ".")
                                  .link("top", "d/f")
                                  .link("via", "d/up")  // a link to a link, followed by nothing
                                  .writeTo(dir.Path("a.zip"));
  UnzipHandler handler;
  ASSERT_TRUE(
      handler.unzip(archive.c_str(), dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(LinkText(dir.Path("out/d/up")), "..");
  EXPECT_EQ(LinkText(dir.Path("out/top")), "d/f");
  EXPECT_EQ(ReadFile(dir.Path("out/top")), "f");
}

TEST(UnzipSecurity, NoPathThroughALinkInTheDestination) {
  // A link made by an earlier extraction, or by anyone, is never followed.
  for (const char* target : {"inside", "../outside"}) {
    TempDir dir;
    MakeDirs(dir.Path("outside"));
    MakeDirs(dir.Path("out/inside"));
    ASSERT_EQ(symlink(target, dir.Path("out/l").c_str()), 0);
    UnzipHandler handler;
    for (const char* name : {"l/evil", "l/sub/evil"}) {
      const std::string archive = ZipBuilder().file(name, "x").writeTo(dir.Path("a.zip"));
      EXPECT_FALSE(handler.unzip(archive.c_str(), dir.Path("out").c_str(), false,
                                 UnzipHandler::kEntryMode));
      ASSERT_TRUE(handler.openZip(archive.c_str()));
      ASSERT_TRUE(handler.gotoFirstFile(nullptr));
      EXPECT_FALSE(
          handler.unzipFile(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode, true));
    }
    EXPECT_TRUE(Snapshot(dir.Path("outside")).empty());
    EXPECT_TRUE(Snapshot(dir.Path("out/inside")).empty());
  }
}

TEST(UnzipSecurity, LeafLinkIsReplacedNotFollowed) {
  TempDir dir;
  dir.WriteFile("outside/target", "precious");
  MakeDirs(dir.Path("out"));
  ASSERT_EQ(symlink(dir.Path("outside/target").c_str(), dir.Path("out/f").c_str()), 0);
  const std::string archive = ZipBuilder().file("f", "new").writeTo(dir.Path("a.zip"));
  UnzipHandler handler;
  ASSERT_TRUE(
      handler.unzip(archive.c_str(), dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(ReadFile(dir.Path("outside/target")), "precious");
  EXPECT_EQ(ReadFile(dir.Path("out/f")), "new");
  EXPECT_EQ(LinkText(dir.Path("out/f")), "");
}

TEST(UnzipSecurity, OverLongNamesAreRefusedNotTruncated) {
  const std::string longComponent(300, 'n');
  std::string longPath;
  for (int i = 0; i < 20; ++i) longPath += std::string(250, 'p') + "/";
  longPath += "f";
  for (const std::string& name : {longComponent, "d/" + longComponent, longPath}) {
    TempDir dir;
    const std::string archive = ZipBuilder().file(name, "x").writeTo(dir.Path("a.zip"));
    VORERaruz::testing::UtilLogRecorder logs;
    UnzipHandler handler(archive.c_str());
    EXPECT_FALSE(handler.unzipTo(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_TRUE(logs.Count("name longer than the system allows") > 0);
    EXPECT_TRUE(Snapshot(dir.Path("out")).empty());
    // The entry record holds at most 1,024 bytes of name: longer ones are
    // refused too.
    ASSERT_TRUE(handler.gotoFirstFile(nullptr));
    UZ_FileInfo info;
    EXPECT_EQ(handler.getFileInfo(&info), name.size() <= 1024);
  }
}

TEST(UnzipSecurity, CrcErrorFailsTheEntryAndRemovesThePartialFile) {
  for (bool deflate : {true, false}) {
    for (unsigned threads : {1u, 4u}) {
      TempDir dir;
      ZipEntrySpec bad;
      bad.name = "bad.bin";
      bad.data = std::string(600000, 'b');
      bad.deflate = deflate;
      bad.crc = Crc32(bad.data) ^ 1;
      const std::string archive =
          ZipBuilder().file("good", "g").add(bad).writeTo(dir.Path("a.zip"));
      VORERaruz::testing::UtilLogRecorder logs;
      UnzipHandler handler(archive.c_str());
      handler.setThreadCount(threads);
      EXPECT_FALSE(handler.unzipTo(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
      EXPECT_FALSE(ExistsNoFollow(dir.Path("out/bad.bin")));
      EXPECT_TRUE(logs.Count("CRC error") > 0);
      // The same entry alone.
      ASSERT_TRUE(handler.gotoFirstFile("bin"));
      EXPECT_FALSE(
          handler.unzipFile(dir.Path("one").c_str(), false, UnzipHandler::kEntryMode, true));
      EXPECT_FALSE(ExistsNoFollow(dir.Path("one/bad.bin")));
    }
  }
}

TEST(UnzipSecurity, DataShorterThanDeclaredFails) {
  TempDir dir;
  ZipEntrySpec shortEntry;
  shortEntry.name = "short.bin";
  shortEntry.data = std::string(1000, 's');
  shortEntry.declaredSize = 5000;  // the CRC matches the 1000 bytes there are
  const std::string archive = ZipBuilder().add(shortEntry).writeTo(dir.Path("a.zip"));
  UnzipHandler handler;
  EXPECT_FALSE(
      handler.unzip(archive.c_str(), dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_FALSE(ExistsNoFollow(dir.Path("out/short.bin")));
}

TEST(UnzipSecurity, OutputIsBoundedByTheDeclaredSize) {
  // 16 MiB of zeros squeezed into a few kilobytes, declared as 1 MiB.
  const std::string zeros(16 << 20, '\0');
  const std::string bomb = RawDeflate(zeros);
  ASSERT_LT(bomb.size(), 20000u);
  for (bool crcOfPrefix : {true, false}) {
    TempDir dir;
    ZipEntrySpec entry;
    entry.name = "bomb.bin";
    entry.data = zeros;
    entry.compressed = bomb;
    entry.declaredSize = 1 << 20;
    entry.crc = crcOfPrefix ? Crc32(std::string(1 << 20, '\0')) : Crc32(zeros);
    const std::string archive = ZipBuilder().add(entry).writeTo(dir.Path("a.zip"));
    UnzipHandler handler;
    const bool ok = handler.unzip(archive.c_str(), dir.Path("out").c_str(), false,
                                  UnzipHandler::kEntryMode);
    EXPECT_EQ(ok, crcOfPrefix);
    struct stat st {};
    if (ok) {
      ASSERT_EQ(stat(dir.Path("out/bomb.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 1 << 20);
    } else {
      EXPECT_FALSE(ExistsNoFollow(dir.Path("out/bomb.bin")));
    }
  }
}

TEST(UnzipSecurity, DeclaredSizeBeyondTheFreeSpaceFailsBeforeWriting) {
  TempDir dir;
  ZipEntrySpec huge;
  huge.name = "huge.bin";
  huge.data = std::string(1000, 'h');
  huge.zip64 = true;
  huge.declaredSize = uint64_t{1} << 50;
  const std::string archive =
      ZipBuilder().file("first", "written first?").add(huge).writeTo(dir.Path("a.zip"));
  VORERaruz::testing::UtilLogRecorder logs;
  UnzipHandler handler(archive.c_str());
  EXPECT_FALSE(handler.unzipTo(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_TRUE(logs.Count("Not enough free space") > 0);
  EXPECT_TRUE(Snapshot(dir.Path("out")).empty());
  // One entry at a time, the same bound.
  ASSERT_TRUE(handler.gotoFirstFile("bin"));
  EXPECT_FALSE(
      handler.unzipFile(dir.Path("out").c_str(), false, UnzipHandler::kEntryMode, true));
  EXPECT_FALSE(ExistsNoFollow(dir.Path("out/huge.bin")));
}

TEST(UnzipSecurity, DamagedArchivesDoNotOpen) {
  TempDir dir;
  const std::string good = ZipBuilder().file("a", "a").file("b", "b").build();
  std::vector<std::string> damaged;
  damaged.push_back("");
  damaged.push_back("PK\x05\x06");
  damaged.push_back(good.substr(0, good.size() - 10));
  std::string badCount = good;
  badCount[good.size() - 22 + 10] = 50;  // more entries than the directory holds
  badCount[good.size() - 22 + 8] = 50;
  damaged.push_back(badCount);
  std::string badOffset = good;
  badOffset[good.size() - 22 + 19] = '\x7f';  // directory beyond the file
  damaged.push_back(badOffset);
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string path = dir.WriteFile("d" + std::to_string(i) + ".zip", damaged[i]);
    UnzipHandler handler;
    EXPECT_FALSE(handler.openZip(path.c_str())) << i;
  }
}

TEST(UnzipSecurity, FolderWalkWithoutOpenat2RefusesLinks) {
  TempDir dir;
  MakeDirs(dir.Path("root/a/b"));
  MakeDirs(dir.Path("elsewhere"));
  ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), dir.Path("root/a/l").c_str()), 0);
  ScopedFd root(open(dir.Path("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  for (bool openat2 : {true, false}) {
    EXPECT_TRUE(zip_internal::OpenDirBeneath(root.get(), "a/b", openat2));
    EXPECT_TRUE(zip_internal::OpenDirBeneath(root.get(), "", openat2));
    errno = 0;
    EXPECT_FALSE(zip_internal::OpenDirBeneath(root.get(), "a/l", openat2));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(zip_internal::OpenDirBeneath(root.get(), "a/../..", openat2));
  }
}

}  // namespace
}  // namespace velna::PackageDownloadManager
