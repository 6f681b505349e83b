/*
 * Reads a user's files and decides which folders may be written to or handed on by a process that
 * may be root. The reading functions and IsUsersOwnFolder first open a ScopedUserFileAccess and
 * stop if it is not usable. The folder functions then share one pattern: WalkToFolder yields a
 * descriptor, fstat reads owner and mode from it, and the verdict rests on that result.
 * OthersMayChangeEntries supplies the group and sticky-bit judgement for both the root-only check
 * and writing as root.
 */
#include <sys/stat.h>
#include <unistd.h>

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
  // This test must precede the read, which would otherwise go ahead without the user's identity in
  // place.
  if (!asUser.usable()) {
    SetWhy(error, "the file cannot be read as its user");
    return false;
  }
  return velna::ReadRegularFile(path, maxBytes, out, velna::kRegularFileNoFollow, error);
}

// Who besides root may change the folder `info` (only its entries, with
// `entriesOnly`), or empty when nobody may.
std::string OthersWhoMayChange(const struct stat& info, bool entriesOnly) {
  // Ownership comes before the mode bits, since an owner can change the mode at will: a 0555
  // folder of uid 1000 is still that user's to alter.
  if (info.st_uid != 0) return "user " + std::to_string(info.st_uid);
  // A root-owned folder of mode 01777 passes with `entriesOnly`, as the sticky bit protects its
  // entries, but is refused when judged whole, because 01777 & 0022 is not zero.
  const bool others =
      entriesOnly ? OthersMayChangeEntries(info) : (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others) return "";
  if ((info.st_mode & S_IWOTH) != 0) return "every user";
  return "the users of group " + std::to_string(info.st_gid);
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

bool IsUsersOwnFolder(const ConsoleUserInfo& user, const std::string& path, std::string* why) {
  // The scope lasts until the function returns, so the walk and the checks after it all happen
  // inside it.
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
  // Asking the descriptor rather than the path judges the folder the walk reached, even if the
  // path is renamed meanwhile.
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

bool IsRootOnlyFolder(const std::string& path, std::string* why) {
  std::string who;
  const WalkRules rules{.links = LinkRule::kFollowRootOnly,
                        .accept = [&](const struct stat& info, bool last) {
                          // The folder itself is judged below, whole.
                          who = last ? "" : OthersWhoMayChange(info, true);
                          return who.empty();
                        }};
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  std::string walked;
  if (!WalkToFolder(path, rules, folder, missing, &walked)) {
    SetWhy(why, who.empty() ? walked : walked + ": " + who + " may change its entries");
    return false;
  }
  struct stat info {};
  if (fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetWhy(why, "not a folder");
    return false;
  }
  who = OthersWhoMayChange(info, false);
  if (!who.empty()) {
    const std::string which = missing.empty() ? "it" : "the deepest folder of it that exists";
    SetWhy(why, which + " may be changed by " + who);
    return false;
  }
  return true;
}

bool IsTrustedFolderOwner(uid_t uid) {
  // The console user is looked up only when the cheaper comparisons fail; if there is none, the
  // answer is no.
  if (uid == 0 || uid == geteuid() || uid == RunStarter()) return true;
  ConsoleUserInfo console;
  return GetConsoleUser(console) && console.uid == uid;
}

bool OthersMayChangeEntries(const struct stat& info) {
  // The order matters: 01777 gives false here, 0777 true on the next line and 0755 false after
  // that. Only a mode such as 0775 needs the group's members looked up.
  if ((info.st_mode & S_ISVTX) != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return true;
  if ((info.st_mode & S_IWGRP) == 0) return false;
  return !GroupHoldsOnly(info.st_gid, [&](uid_t uid) { return uid == info.st_uid; });
}

bool IsOwnEntry(const struct stat& info, uid_t owner) {
  // The link count is tested for regular files only, since a directory commonly has a count of 2
  // or more.
  return info.st_uid == owner && (!S_ISREG(info.st_mode) || info.st_nlink == 1);
}

bool ReachFolderToWrite(const std::string& path, velna::ScopedFd& folder, std::string* why) {
  const bool asRoot = FileSystemUid() == 0;
  const WalkRules rules{.links = asRoot ? LinkRule::kFollowRootOnly : LinkRule::kFollowAny,
                        .makeMissing = true};
  // The walk fills a local descriptor, so the caller's `folder` stays untouched unless every check
  // passes.
  velna::ScopedFd reached;
  std::vector<std::string> missing;
  if (!WalkToFolder(path, rules, reached, missing, why)) return false;
  struct stat info {};
  if (fstat(reached.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetWhy(why, "not a folder");
    return false;
  }
  if (asRoot && !IsTrustedFolderOwner(info.st_uid)) {
    SetWhy(why, "it belongs to user " + std::to_string(info.st_uid));
    return false;
  }
  if (asRoot && OthersMayChangeEntries(info)) {
    SetWhy(why, "it may be changed by other users");
    return false;
  }
  folder = std::move(reached);
  return true;
}

}  // namespace VORERaruz
