// What the installer executable links: WebKitGTK only through its web view
// module, so that silent runs and the elevated copy never load it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace {

const std::string kExecutable = VELNA_INSTALL_EXECUTABLE;
const std::string kModule =
    std::filesystem::path(kExecutable).replace_filename("VelnaWebView.so").string();

// The lines of what `program` prints for `args`.
std::vector<std::string> OutputLines(const std::string& program,
                                     const std::vector<std::string>& args) {
  velna::testing::ChildResult result = velna::testing::RunProgram(program, args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream stream(result.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The libraries the ELF file at `path` needs, as readelf prints them.
std::string Needed(const std::string& path) {
  std::string needed;
  for (const std::string& line : OutputLines("/usr/bin/readelf", {"-d", "--wide", path})) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  return needed;
}

// The dynamic symbols of the ELF file at `path`: "--defined-only" or
// "--undefined-only" (names only).
std::set<std::string> Symbols(const std::string& path, const std::string& which) {
  std::set<std::string> symbols;
  for (const std::string& line : OutputLines("/usr/bin/nm", {"-D", which, path})) {
    std::istringstream fields(line);
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    if (!last.empty()) symbols.insert(last);
  }
  return symbols;
}

TEST(ExecutableLinkTest, TheExecutableNeedsNoWebKitAndItsModuleDoes) {
  const std::string installNeeds = Needed(kExecutable);
  ASSERT_NE(installNeeds.find("[libc.so.6]"), std::string::npos) << installNeeds;
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup"}) {
    EXPECT_EQ(installNeeds.find(library), std::string::npos) << library << "\n" << installNeeds;
  }
  const std::string moduleNeeds = Needed(kModule);
  EXPECT_NE(moduleNeeds.find("[libwebkit2gtk-4.1.so.0]"), std::string::npos) << moduleNeeds;
}

// The module takes our own code (logging, the main thread, the proxy
// credentials...) from the executable: all of it must be exported there, or
// the module does not load.
TEST(ExecutableLinkTest, TheExecutableExportsAllOfOursThatTheModuleNeeds) {
  const std::set<std::string> exported = Symbols(kExecutable, "--defined-only");
  int ours = 0;
  for (const std::string& symbol : Symbols(kModule, "--undefined-only")) {
    if (symbol.find("VORERaruz") == std::string::npos &&
        symbol.find("HTMLViewProxyManager") == std::string::npos) {
      continue;
    }
    ++ours;
    EXPECT_EQ(exported.count(symbol), 1u) << symbol;
  }
  // UtilLog, the main thread, the proxy credentials, the file helpers.
  EXPECT_GE(ours, 4);
  // Nothing of ours beyond them: the install library's C interface stays
  // the executable's own.
  EXPECT_EQ(exported.count("ruvDbCreateSession"), 0u);
}

}  // namespace
