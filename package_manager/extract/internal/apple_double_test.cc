#include "package_manager/extract/internal/apple_double.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package_manager/extract/zip_builder_testutil.h"

namespace velna::PackageDownloadManager::zip_internal {
namespace {

using testing::MakeAppleDoubleHeader;

TEST(AppleDouble, EntriesThatRepeatOrShareBytesAreDamaged) {
  // As macOS writes it: Finder information (with the attribute block at 84)
  // and a resource fork; the first attribute's entry sits at 120, the
  // second's at 136 (entries are aligned to four bytes).
  const std::string macos = testing::MakeAppleDouble({{"a", "one"}, {"b", "two"}});
  std::string sharedAttribute = macos;
  sharedAttribute.replace(136, 8, macos.substr(120, 8));
  struct Case {
    const char* what;
    std::string data;
    bool parses;
    size_t values;
  } cases[] = {
      {"as macOS writes it", macos, true, 3},
      {"same attribute twice", testing::MakeAppleDouble({{"a", "1"}, {"a", "2"}}), false, 0},
      {"attributes sharing bytes", sharedAttribute, false, 0},
      {"a fork spanning the whole file 65535 times", testing::MakeAmplifyingAppleDouble(),
       false, 0},
      {"two entries of one id, both empty", MakeAppleDoubleHeader({{2, 50, 0}, {2, 50, 0}}, 60),
       false, 0},
      {"entries of two ids sharing bytes",
       MakeAppleDoubleHeader({{9, 50, 40}, {2, 80, 20}}, 100), false, 0},
      {"entries side by side", MakeAppleDoubleHeader({{7, 50, 30}, {2, 80, 20}}, 100), true, 1},
      {"an empty entry inside another", MakeAppleDoubleHeader({{2, 50, 30}, {7, 60, 0}}, 100),
       true, 1},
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
