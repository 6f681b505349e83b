/*
 * Checks the version readers against library images built byte by byte in memory, so no prepared
 * binaries are needed for the Mach-O cases. Small writers place numbers and names at fixed
 * offsets; MachO assembles a thin image from them and Universal wraps one or more images. The
 * tests write the result to a temporary folder, read it back through FileUtils and compare the
 * version or the log lines. Damage is made by overwriting single fields of a good image or cutting
 * it short, so the builder's layout and the offsets used in the tests must change together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace VORERaruz {
namespace {

using StringUtils::PackageVersion;
using velna::testing::TempDir;

// An empty body gives a valid dictionary without any key, which the failure test uses.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

// The name key comes first, so the lookup has to pass over another key and its string to reach the
// version.
std::string VersionPlist(const std::string& version) {
  return Plist("<key>CFBundleName</key><string>Lib</string><key>CFBundleVersion</key><string>" +
               version + "</string>");
}

void PutLe32(std::string& out, uint64_t offset, uint32_t value) {
  // The writers grow the buffer with zero bytes as needed, so fields may be written in any order
  // and gaps read as 0.
  if (out.size() < offset + 4) out.resize(offset + 4, '\0');
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void PutLe64(std::string& out, uint64_t offset, uint64_t value) {
  PutLe32(out, offset, static_cast<uint32_t>(value));
  PutLe32(out, offset + 4, static_cast<uint32_t>(value >> 32));
}
void PutBe32(std::string& out, uint64_t offset, uint32_t value) {
  if (out.size() < offset + 4) out.resize(offset + 4, '\0');
  // Highest byte first, for the universal header; PutLe32 writes the lowest first, for the images.
  for (int i = 0; i < 4; ++i)
    out[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}
void PutName(std::string& out, uint64_t offset, const std::string& name) {
  if (out.size() < offset + 16) out.resize(offset + 16, '\0');
  // Replaces as many bytes as the name has, so the buffer keeps its length and the padding stays
  // zero. Names must not exceed 16 characters.
  out.replace(offset, name.size(), name);
}

// A Mach-O image with a symbol-table command, an empty "__PAGEZERO" segment
// and a "__TEXT" segment holding "__text" and "__info_plist" (offsets relative
// to the image).
std::string MachO(bool is64, const std::string& plist) {
  // These sizes repeat the layout expected by SearchMachO; a change on one side needs the same on
  // the other.
  const uint64_t header = is64 ? 32 : 28;
  const uint64_t sectionsStart = is64 ? 72 : 56;
  const uint64_t sectionSize = is64 ? 80 : 68;
  const uint32_t segment = is64 ? 0x19 : 0x1;
  std::string out;
  PutLe32(out, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
  // The number of load commands: the symbol table and the two segments. A smaller number would end
  // the walk before "__TEXT".
  PutLe32(out, 16, 3);
  uint64_t at = header;
  PutLe32(out, at, 0x2);  // a symbol table
  PutLe32(out, at + 4, 24);
  at += 24;
  PutLe32(out, at, segment);
  // The command is exactly as long as its fixed part, because this segment has no section records.
  PutLe32(out, at + 4, static_cast<uint32_t>(sectionsStart));
  PutName(out, at + 8, "__PAGEZERO");
  PutLe32(out, at + (is64 ? 64 : 48), 0);
  at += sectionsStart;
  const uint64_t textSize = sectionsStart + 2 * sectionSize;
  // In the 64-bit image "__TEXT" starts at 32 + 24 + 72 = 128 and takes 72 + 2 * 80 = 232 bytes,
  // so the property list lands at 376 after a gap of 16.
  const uint64_t plistOffset = at + textSize + 16;
  PutLe32(out, at, segment);
  PutLe32(out, at + 4, static_cast<uint32_t>(textSize));
  PutName(out, at + 8, "__TEXT");
  PutLe32(out, at + (is64 ? 64 : 48), 2);
  const uint64_t first = at + sectionsStart;
  PutName(out, first, "__text");
  const uint64_t second = first + sectionSize;
  // Placed second so that the reader must step over "__text" with the right record size to find
  // it.
  PutName(out, second, "__info_plist");
  PutName(out, second + 16, "__TEXT");
  if (is64) {
    PutLe64(out, second + 40, plist.size());
    PutLe32(out, second + 48, static_cast<uint32_t>(plistOffset));
  } else {
    PutLe32(out, second + 36, static_cast<uint32_t>(plist.size()));
    PutLe32(out, second + 40, static_cast<uint32_t>(plistOffset));
  }
  PutLe32(out, 20, static_cast<uint32_t>(at + textSize - header));  // size of commands
  // Fills the gap so that the property list begins exactly at the offset recorded above. It is
  // also the last thing in the image, so cutting off even one byte damages it.
  out.resize(plistOffset, '\0');
  return out + plist;
}

// A universal file (big-endian header) holding `slices` at 4096-byte steps.
std::string Universal(const std::vector<std::string>& slices) {
  std::string out;
  PutBe32(out, 0, 0xCAFEBABE);
  PutBe32(out, 4, static_cast<uint32_t>(slices.size()));
  // The first slice starts at 4096, which leaves room for the header and the slice records in
  // front of it.
  uint64_t offset = 4096;
  for (size_t i = 0; i < slices.size(); ++i) {
    const uint64_t record = 8 + i * 20;
    PutBe32(out, record, 0x01000007);
    PutBe32(out, record + 4, 3);
    PutBe32(out, record + 8, static_cast<uint32_t>(offset));
    PutBe32(out, record + 12, static_cast<uint32_t>(slices[i].size()));
    PutBe32(out, record + 16, 12);
    out.resize(offset, '\0');
    out += slices[i];
    // Rounds up to the next step: after a 64-byte slice the end is 4160, and (4160 + 4095) / 4096
    // * 4096 gives 8192.
    offset = (out.size() + 4095) / 4096 * 4096;
  }
  return out;
}

std::string Text(const PackageVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.micro) + "." + std::to_string(v.build);
}

TEST(FileUtilsVersionsTest, ThinAndUniversalFiles) {
  TempDir dir;
  const std::string plist = VersionPlist("12.3.4.567");
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"thin64", MachO(true, plist)},
      {"thin32", MachO(false, plist)},
      {"universal64", Universal({MachO(true, plist)})},
      {"universal32", Universal({MachO(false, plist)})},
      {"universal-second", Universal({std::string(64, 'x'), MachO(true, plist)})},
  };
  // Both word sizes are read thin and wrapped. The last case starts with a slice that is no image,
  // so the reader has to go on to the second.
  for (const auto& c : cases) {
    std::string path = dir.WriteFile(c.name, c.bytes);
    PackageVersion version;
    EXPECT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version)) << c.name;
    EXPECT_EQ("12.3.4.567", Text(version)) << c.name;
  }
}

TEST(FileUtilsVersionsTest, UniversalLogLines) {
  TempDir dir;
  std::string path = dir.WriteFile(
      "lib.dylib", Universal({std::string(64, 'x'), MachO(true, VersionPlist("1.2.3.4"))}));
  // Created after the file is written and just before the call, so that the list compared below
  // holds the lines of this call.
  VORERaruz::testing::UtilLogRecorder log;
  PackageVersion version;
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version));
  // The order shows the path taken: the hand-over to the universal reader, the rejected slice
  // whose bytes "x" are 0x78, then each load command of the second slice. Segments are reported
  // with their number of sections.
  EXPECT_EQ((std::vector<std::string>{
                "30|Dynamic library is universal so calling the "
                "GetUniversalDynamicLibraryVersion method",
                "50|magic value of dylib not matched 78787878",
                "30|Type of load command 0x2",
                "30|Type of load command 0x19",
                "30|Segment loaded: __PAGEZERO and it contains sections: 0",
                "30|Type of load command 0x19",
                "30|Segment loaded: __TEXT and it contains sections: 2",
                "30|Version for the dylib " + path + " successfully obtained",
            }),
            log.LevelTextLines());
}

TEST(FileUtilsVersionsTest, OnlyTheFieldsOfTheTextChange) {
  TempDir dir;
  std::string path = dir.WriteFile("lib", MachO(true, VersionPlist("5")));
  // Starts with four different values to show which fields a one-number version text leaves alone.
  PackageVersion version{9, 8, 7, 6};
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(path, version));
  EXPECT_EQ("5.8.7.6", Text(version));
}

TEST(FileUtilsVersionsTest, DamagedFilesFailWithoutTouchingTheVersion) {
  TempDir dir;
  const std::string good = MachO(true, VersionPlist("1.2.3.4"));
  // The cases reach different stops: no known magic, a dictionary without a usable version,
  // content that is no dictionary, and slices out of range. In "many-slices" the count is
  // 0x7fffffff but the file has 72 bytes, so the walk ends after three records.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not-a-library", "just some text that is long enough to be a header"},
      {"no-version", MachO(true, Plist("<key>CFBundleName</key><string>x</string>"))},
      {"version-not-text",
       MachO(true, Plist("<key>CFBundleVersion</key><integer>3</integer>"))},
      {"array", MachO(true, "<plist><array><string>1.0</string></array></plist>")},
      {"not-xml", MachO(true, "bplist00\x01\x02")},
      {"slice-beyond-file", Universal({good}).substr(0, 4000)},
      {"many-slices",
       std::string("\xca\xfe\xba\xbe\x7f\xff\xff\xff", 8) + std::string(64, 'y')},
  };
  std::string outside = good;
  // The sum adds up the image header, the symbol table, "__PAGEZERO", the fixed part of "__TEXT"
  // and the first section record, which is 280, and then the field's place at 48.
  PutLe32(outside, 32 + 24 + 72 + 72 + 80 + 48, 0x7ffffff0);  // plist offset
  cases.push_back({"plist-outside", outside});
  std::string huge = good;
  // The size becomes 2^64 - 9. Added to the offset 376 it would wrap to 367, a place inside the
  // file, so a check by plain addition would accept it.
  PutLe64(huge, 32 + 24 + 72 + 72 + 80 + 40, ~uint64_t{0} - 8);  // plist size
  cases.push_back({"plist-size-overflow", huge});
  std::string loop = good;
  // Four bytes into the first load command is its size; the walk cannot get past it to "__TEXT".
  PutLe32(loop, 32 + 4, 0);  // a command of size 0 ends the walk
  cases.push_back({"zero-size-command", loop});
  // Every truncation of a good file, thin and universal.
  const std::string universal = Universal({MachO(false, VersionPlist("1.2.3.4"))});
  // Every cut takes away at least the end of the property list, so none of them may give a
  // version. The step of 7 varies where the cut falls within fields.
  for (size_t length = 0; length < good.size(); length += 7) {
    cases.push_back({"cut" + std::to_string(length), good.substr(0, length)});
  }
  // A larger step, because this file is longer by the 4096 bytes in front of its slice.
  for (size_t length = 0; length < universal.size(); length += 61) {
    cases.push_back({"ucut" + std::to_string(length), universal.substr(0, length)});
  }
  for (const auto& [name, bytes] : cases) {
    std::string path = dir.WriteFile("damaged", bytes);
    // Both readers get the same object, and its preset value must survive both calls.
    PackageVersion version{9, 9, 9, 9};
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(path, version)) << name;
    // Called directly as well, so it also meets thin images. These have zeros at byte 4, where the
    // slice count is read, and so fail without a slice being visited.
    EXPECT_FALSE(FileUtils::GetUniversalDynamicLibraryVersion(path, version)) << name;
    EXPECT_EQ("9.9.9.9", Text(version)) << name;
  }
}

TEST(FileUtilsVersionsTest, FailureLogLines) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  PackageVersion version;
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(dir.Path("missing"), version));
  EXPECT_TRUE(log.Contains("50|Error Failed open the dylib " + dir.Path("missing") +
                           " while getting its version"));
  // An empty file can be opened but not mapped, which leads to a different message from the
  // missing one.
  std::string empty = dir.WriteFile("empty", "");
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(empty, version));
  EXPECT_TRUE(
      log.Contains("50|Error Failed map the dylib " + empty + " while getting its version"));
  // Drops the earlier messages, because the next comparison is with the complete list.
  log.Clear();
  std::string thin = dir.WriteFile("thin", MachO(true, Plist("")));
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(thin, version));
  // A thin image logs neither its load commands nor its segments; the final failure is the only
  // line.
  EXPECT_EQ(
      (std::vector<std::string>{"50|Error Failed to get the dylib " + thin + "  version"}),
      log.LevelTextLines());
}

TEST(FileUtilsVersionsTest, ElfSectionOfOurOwnLibraries) {
  PackageVersion version;
  // Uses a real library from outside the test, which covers the ELF search that the built images
  // do not reach.
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(VELNA_VERSIONED_LIBRARY, version));
  EXPECT_EQ("5.2.1.77", Text(version));
  // A library without a readable version must fail and leave these values as they are.
  PackageVersion untouched{1, 1, 1, 1};
  EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(VELNA_TINY_LIBRARY, untouched));
  EXPECT_EQ("1.1.1.1", Text(untouched));
}

TEST(FileUtilsVersionsTest, ApplicationVersion) {
  TempDir dir;
  dir.WriteFile("Good.app/Contents/Info.plist",
                Plist("<key>CFBundleShortVersionString</key><string>3.1</string>"));
  // Has a CFBundleVersion but no CFBundleShortVersionString, and the first is not accepted in
  // place of the second.
  dir.WriteFile("Bad.app/Contents/Info.plist", VersionPlist("1.0"));
  std::string version = "unchanged";
  EXPECT_TRUE(FileUtils::getApplicationVersion(dir.Path("Good.app"), version));
  EXPECT_EQ("3.1", version);
  // Set once for the three failing calls below; the final check holds for all of them together.
  version = "unchanged";
  EXPECT_FALSE(FileUtils::getApplicationVersion(dir.Path("Bad.app"), version));
  EXPECT_FALSE(FileUtils::getApplicationVersion(dir.Path("Missing.app"), version));
  // The empty path is refused before any file is looked for.
  EXPECT_FALSE(FileUtils::getApplicationVersion("", version));
  EXPECT_EQ("unchanged", version);
}

// An entity declared in the property list and referenced many times would
// expand to a gigabyte when the text is read; references are dropped instead.
TEST(FileUtilsVersionsTest, EntityReferencesInAPropertyListAreNotExpanded) {
  std::string plist = "<!DOCTYPE plist [<!ENTITY big \"" + std::string(50000, 'x') +
                      "\">]><plist><dict><key>CFBundleShortVersionString</key><string>3";
  // Expanded, this would be 20000 times 50000 characters, a thousand million. The file itself is
  // only about 150 KB, so it passes the size limit and does reach the property list reader.
  for (int i = 0; i < 20000; ++i) plist += "&big;";
  plist += ".1</string></dict></plist>";
  TempDir dir;
  dir.WriteFile("Bomb.app/Contents/Info.plist", plist);
  std::string version;
  EXPECT_TRUE(FileUtils::getApplicationVersion(dir.Path("Bomb.app"), version));
  // The text on both sides of the dropped references is joined: "3" and ".1".
  EXPECT_EQ("3.1", version);
}

}  // namespace
}  // namespace VORERaruz
