/*
 * Changes environment variables for the lifetime of an object and then restores them. ScopedEnv
 * handles one variable, and the other two classes hold a list of them, for proxies and for a
 * desktop session. The environment belongs to the whole process, so objects that touch the same
 * variable must end in the reverse order of their creation, or an older value comes back too
 * early.
 */
#include "testing/scoped_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace velna::testing {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  // Copied before the change, which may invalidate the pointer from getenv. A variable set to an
  // empty string counts as set and comes back as such.
  if (const char* old = std::getenv(name.c_str())) previous_ = old;
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedNoProxyEnvironment::ScopedNoProxyEnvironment() {
  // Both spellings, because programs differ in which one they read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

// The variables come back in the reverse order of their removal.
ScopedNoProxyEnvironment::~ScopedNoProxyEnvironment() {
  while (!cleared_.empty()) cleared_.pop_back();
}

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

ScopedDesktopEnvironment::ScopedDesktopEnvironment(const std::string& folder,
                                                   bool folderHandler,
                                                   const std::string& handlerCommand) {
  const std::string config = folder + "/config";
  const std::string data = folder + "/data";
  const std::string runtime = folder + "/runtime";
  // Parents come before their children, since mkdir makes one level at a time. Results are not
  // checked, so folders that already exist are simply used.
  for (const std::string& made :
       {folder, config, data, data + "/applications", runtime, folder + "/home"}) {
    mkdir(made.c_str(), 0700);
  }
  // The desktop file offers the command for folders and mimeapps.list makes it the default.
  // Without `folderHandler` neither is written, and `handlerCommand` goes unused.
  if (folderHandler) {
    WriteText(data + "/applications/velna-test-files.desktop",
              "[Desktop Entry]\nType=Application\nName=Files\nExec=" + handlerCommand +
                  " %U\nMimeType=inode/directory;\n");
    WriteText(config + "/mimeapps.list",
              "[Default Applications]\ninode/directory=velna-test-files.desktop\n");
  }
  // The system-wide search paths point at the same folders as the user's own, so handlers
  // installed on the machine are not found through them. Nothing here creates the bus socket, and
  // the unset variables would otherwise reveal the real desktop.
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {"HOME", folder + "/home"},
      {"XDG_CONFIG_HOME", config},
      {"XDG_CONFIG_DIRS", config},
      {"XDG_DATA_HOME", data},
      {"XDG_DATA_DIRS", data},
      {"XDG_RUNTIME_DIR", runtime},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus"},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"XDG_SESSION_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"KDE_FULL_SESSION", std::nullopt},
      {"KDE_SESSION_VERSION", std::nullopt},
      {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
      {"MATE_DESKTOP_SESSION_ID", std::nullopt},
      {"XDG_MENU_PREFIX", std::nullopt},
      {"BROWSER", std::nullopt},
  };
  for (const auto& [name, value] : values) set_.push_back(std::make_unique<ScopedEnv>(name, value));
}

// Removes the entries last to first, an order the vector's own destruction does not promise.
ScopedDesktopEnvironment::~ScopedDesktopEnvironment() {
  while (!set_.empty()) set_.pop_back();
}

}  // namespace velna::testing
