#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/regular_file.h"
#include "foundation/files/user_files.h"
#include "foundation/system/user_file_access.h"

namespace VORERaruz {
namespace {

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// Reads `path` within `asUser`'s scope, as ReadUserFile describes.
bool ReadAs(const ScopedUserFileAccess& asUser, const std::string& path, size_t maxBytes,
            std::string& out, std::string* error) {
  if (!asUser.usable()) {
    SetWhy(error, "the file cannot be read as its user");
    return false;
  }
  return velna::ReadRegularFile(path, maxBytes, out, velna::kRegularFileNoFollow, error);
}

}  // namespace

bool ReadUserFile(const ConsoleUserInfo& user, const std::string& path, size_t maxBytes,
                  std::string& out, std::string* error) {
  ScopedUserFileAccess asUser(user);
  return ReadAs(asUser, path, maxBytes, out, error);
}

bool ReadConsoleUserFile(const std::string& path, size_t maxBytes, std::string& out,
                         std::string* error) {
  ScopedUserFileAccess asUser(ScopedUserFileAccess::kConsoleUser);
  return ReadAs(asUser, path, maxBytes, out, error);
}

bool IsReachableFolder(const std::string& path, std::string* why) {
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  return WalkToFolder(path, {.links = LinkRule::kFollowAny}, folder, missing, why);
}

bool IsUsersOwnFolder(const ConsoleUserInfo& user, const std::string& path, std::string* why) {
  ScopedUserFileAccess asUser(user);
  if (!asUser.usable()) {
    SetWhy(why, "the folder cannot be reached as its user");
    return false;
  }
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  if (!WalkToFolder(path, {.links = LinkRule::kFollowRootOnly}, folder, missing, why))
    return false;
  struct stat info {};
  if (fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetWhy(why, "not a folder");
    return false;
  }
  const std::string which = missing.empty() ? "it" : "the deepest folder of it that exists";
  if (info.st_uid != user.uid) {
    SetWhy(why, which + " belongs to user " + std::to_string(info.st_uid));
    return false;
  }
  if ((info.st_mode & S_IWUSR) == 0) {
    SetWhy(why, which + " cannot be written by its owner");
    return false;
  }
  return true;
}

}  // namespace VORERaruz
