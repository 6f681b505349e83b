/*
 * Builds the console user's log folder path from their home; `out` is set only on success, and
 * without `create` the folder may not exist.
 */
#include "foundation/logging/internal/log_folder.h"

#include "foundation/logging/log_utils.h"
#include "foundation/system/console_user.h"

namespace zizi::internal {

bool ConsoleUserLogFolder(std::string& out, bool create) {
  VORERaruz::ConsoleUserInfo user;
  if (!VORERaruz::GetConsoleUser(user) || user.home.empty()) return false;
  std::string folder = user.home + "/.local/state";
  if (create && !createDirectoryPath(folder)) return false;
  out = folder;
  return true;
}

}  // namespace zizi::internal
