// What the installer executable links: WebKitGTK only through its web view
// module, so that silent runs and the elevated copy never load it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/child_process.h"

namespace {

// The libraries the ELF file at `path` needs, as readelf prints them.
std::string Needed(const std::string& path) {
  velna::testing::ChildResult result =
      velna::testing::RunProgram("/usr/bin/readelf", {"-d", "--wide", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string needed;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(start, end - start);
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
    start = end + 1;
  }
  return needed;
}

TEST(ExecutableLinkTest, TheExecutableNeedsNoWebKitAndItsModuleDoes) {
  const std::string executable = VELNA_INSTALL_EXECUTABLE;
  const std::string module =
      std::filesystem::path(executable).replace_filename("VelnaWebView.so").string();
  const std::string installNeeds = Needed(executable);
  ASSERT_NE(installNeeds.find("[libc.so.6]"), std::string::npos) << installNeeds;
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup"}) {
    EXPECT_EQ(installNeeds.find(library), std::string::npos) << library << "\n" << installNeeds;
  }
  const std::string moduleNeeds = Needed(module);
  EXPECT_NE(moduleNeeds.find("[libwebkit2gtk-4.1.so.0]"), std::string::npos) << moduleNeeds;
}

}  // namespace
