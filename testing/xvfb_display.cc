#include "testing/xvfb_display.h"

#include <sys/stat.h>

#include <fstream>

namespace velna::testing {
namespace {

// Xvfb writes the display number when it is ready for clients; a loaded
// machine may take a while to get there.
constexpr int kStartMillis = 30'000;

}  // namespace

// Leaks of the toolkit's libraries, not ours: fontconfig keeps its caches
// until exit, and JavaScriptCore keeps the values that script runs returned
// in a context of its own that is never freed.
const char* const kToolkitLeakSuppressions =
    "leak:libfontconfig.so\n"
    "leak:libjavascriptcoregtk-4.1.so\n";

std::string ToolkitLeakOptions(const std::string& folder) {
  const std::string path = folder + "/toolkit-leaks.supp";
  std::ofstream(path, std::ios::trunc) << kToolkitLeakSuppressions;
  return "suppressions=" + path + ":intercept_tls_get_addr=0";
}

XvfbDisplay::XvfbDisplay() {
  // -terminate: the server also ends when its last client goes, so a test
  // process that is killed leaves no server behind.
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp",
                                                "-screen", "0", "1280x1024x24", "-terminate"});
  if (!server_->WaitForOutput("\n", kStartMillis)) {
    error_ = "Xvfb did not start";
    server_.reset();
    return;
  }
  std::string number = server_->output();
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  display_ = ":" + number;
  for (const char* folder : {"config", "data", "cache", "state", "runtime"}) {
    mkdir(home_.Path(folder).c_str(), 0700);
  }
  const std::pair<const char*, std::string> variables[] = {
      {"DISPLAY", display_},
      {"HOME", home_.path()},
      {"XDG_CONFIG_HOME", home_.Path("config")},
      {"XDG_DATA_HOME", home_.Path("data")},
      {"XDG_CACHE_HOME", home_.Path("cache")},
      {"XDG_STATE_HOME", home_.Path("state")},
      {"XDG_RUNTIME_DIR", home_.Path("runtime")},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
      {"GTK_A11Y", "none"},
      {"NO_AT_BRIDGE", "1"},
  };
  for (const auto& [name, value] : variables) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
}

XvfbDisplay::~XvfbDisplay() = default;

XvfbDisplay& SharedXvfbDisplay() {
  static XvfbDisplay display;
  return display;
}

}  // namespace velna::testing

// Linked into every test binary that opens a display.
extern "C" const char* __lsan_default_suppressions() {
  return velna::testing::kToolkitLeakSuppressions;
}
