#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velna::testing {

// Sets (or, with nullopt, unsets) one environment variable for the lifetime
// of the object and restores the previous value afterwards. Tests run one per
// process under CTest, so changing the environment is safe there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Unsets every proxy variable libcurl and the proxy layers read (both
// spellings) for the lifetime of the object, so that loopback requests of a
// test never go through a proxy of the machine's environment.
class ScopedNoProxyEnvironment {
 public:
  ScopedNoProxyEnvironment();
  ~ScopedNoProxyEnvironment();
  ScopedNoProxyEnvironment(const ScopedNoProxyEnvironment&) = delete;
  ScopedNoProxyEnvironment& operator=(const ScopedNoProxyEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// A desktop of the test's own for the lifetime of the object: the XDG
// folders (configuration, data, runtime) and HOME below `folder`, no
// desktop named, no session bus. With `folderHandler`, a file manager
// application (a desktop entry for inode/directory, chosen as its default in
// mimeapps.list) runs `handlerCommand`; without, nothing on this desktop
// opens folders.
class ScopedDesktopEnvironment {
 public:
  ScopedDesktopEnvironment(const std::string& folder, bool folderHandler,
                           const std::string& handlerCommand = "/bin/true");
  ~ScopedDesktopEnvironment();
  ScopedDesktopEnvironment(const ScopedDesktopEnvironment&) = delete;
  ScopedDesktopEnvironment& operator=(const ScopedDesktopEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

}  // namespace velna::testing
