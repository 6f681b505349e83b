#include "package_manager/extract/internal/apple_double.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package_manager/extract/zip_builder_testutil.h"

namespace velna::PackageDownloadManager::zip_internal {
namespace {

void SetBe32(std::string& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A companion of the header and the given entries (id, offset, length),
// padded to `size` bytes.
std::string Companion(const std::vector<std::vector<uint32_t>>& entries, size_t size) {
  std::string out(26 + 12 * entries.size(), '\0');
  SetBe32(out, 0, 0x00051607);
  SetBe32(out, 4, 0x00020000);
  out[24] = static_cast<char>(entries.size() >> 8);
  out[25] = static_cast<char>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t field = 0; field < 3; ++field) {
      SetBe32(out, 26 + 12 * i + 4 * field, entries[i][field]);
    }
  }
  out.resize(size, 'r');
  return out;
}

TEST(AppleDouble, EntriesThatRepeatOrShareBytesAreDamaged) {
  // As macOS writes it: Finder information (with the attribute block at 84)
  // and a resource fork; the first attribute's entry sits at 120, the
  // second's at 136 (entries are aligned to four bytes).
  const std::string macos = testing::MakeAppleDouble({{"a", "one"}, {"b", "two"}});
  std::string sharedAttribute = macos;
  sharedAttribute.replace(136, 8, macos.substr(120, 8));
  std::vector<std::vector<uint32_t>> amplifying(65535, {2, 0, 26 + 65535 * 12});
  struct Case {
    const char* what;
    std::string data;
    bool parses;
    size_t values;
  } cases[] = {
      {"as macOS writes it", macos, true, 3},
      {"same attribute twice", testing::MakeAppleDouble({{"a", "1"}, {"a", "2"}}), false, 0},
      {"attributes sharing bytes", sharedAttribute, false, 0},
      {"a fork spanning the whole file 65535 times", Companion(amplifying, 26 + 65535 * 12),
       false, 0},
      {"two entries of one id, both empty", Companion({{2, 50, 0}, {2, 50, 0}}, 60), false, 0},
      {"entries of two ids sharing bytes", Companion({{9, 50, 40}, {2, 80, 20}}, 100), false,
       0},
      {"entries side by side", Companion({{7, 50, 30}, {2, 80, 20}}, 100), true, 1},
      {"an empty entry inside another", Companion({{2, 50, 30}, {7, 60, 0}}, 100), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtendedAttributes attributes;
    EXPECT_EQ(c.parses, ParseAppleDouble(c.data, &attributes));
    if (!c.parses) continue;
    ASSERT_EQ(c.values, attributes.size());
    // Values are views into the data, never copies of it.
    for (const auto& [name, value] : attributes) {
      EXPECT_GE(value.data(), c.data.data()) << name;
      EXPECT_LE(value.data() + value.size(), c.data.data() + c.data.size()) << name;
    }
  }
}

}  // namespace
}  // namespace velna::PackageDownloadManager::zip_internal
