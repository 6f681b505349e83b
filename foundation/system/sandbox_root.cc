/*
 * Prefixes paths with a root folder that is read from the environment again on each call.
 */
#include "foundation/system/sandbox_root.h"

#include <cstdlib>

namespace VORERaruz {

std::string SandboxRoot() {
  const char* value = std::getenv("VELNA_SANDBOX_ROOT");
  if (!value || !*value) return "";
  std::string root = value;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A value of "///" is trimmed to "/" and so counts as unset.
  return root == "/" ? "" : root;
}

std::string ReRootPath(const std::string& path) {
  std::string root = SandboxRoot();
  if (root.empty()) return path;
  // An empty path becomes the root plus "/".
  if (path.empty() || path[0] != '/') return root + "/" + path;
  return root + path;
}

}  // namespace VORERaruz
