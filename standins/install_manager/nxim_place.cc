/*
 * Opens the folder that holds an install folder and keeps its descriptor once its owner and write
 * permissions pass. The open calls store the parent path and, except in openFolder, the entry
 * name, then share one walk and check in reach; open goes on to check the entry itself. fd() and
 * has() need an earlier kReached, while path() only joins text.
 */
#include "standins/install_manager/nxim_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/files/folder_walk.h"
#include "foundation/files/user_files.h"

namespace nxim_standin {

Place::Found Place::reach(const std::string& path, bool make, std::string& why) {
  velna::ScopedFd at;
  std::vector<std::string> missing;
  const VORERaruz::WalkRules rules{.links = VORERaruz::LinkRule::kFollowRootOnly,
                                   .makeMissing = make};
  if (!VORERaruz::WalkToFolder(path, rules, at, missing, &why)) {
    why = path + ": " + why;
    return Found::kRefused;
  }
  // The walk can succeed and still list folders that do not exist, which tells absence apart from
  // refusal.
  if (!missing.empty()) {
    why = path + " does not exist";
    return Found::kMissing;
  }
  // Opening "." from the walked descriptor gives a readable one of that same folder without
  // resolving the path again. The checks below use fstat on it, so they judge the folder that is
  // held.
  parent_.reset(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!parent_.valid() || ::fstat(parent_.get(), &info) != 0) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return Found::kRefused;
  }
  if (!VORERaruz::IsTrustedFolderOwner(info.st_uid)) {
    why = path + " belongs to user " + std::to_string(info.st_uid);
    return Found::kRefused;
  }
  if (VORERaruz::OthersMayChangeEntries(info)) {
    why = path + " may be written by other users";
    return Found::kRefused;
  }
  return Found::kReached;
}

Place::Found Place::open(const std::string& folder, bool make, std::string& why) {
  const Found found = reachBeside(folder, make, why);
  if (found != Found::kReached) return found;
  struct stat info {};
  // An absent entry is fine, as a first install has none yet. Without following links, a link
  // shows up as itself and is refused below.
  if (::fstatat(fd(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Found::kReached;
  if (!S_ISDIR(info.st_mode)) {
    why = folder + (S_ISLNK(info.st_mode) ? " is a link" : " is not a folder");
    return Found::kRefused;
  }
  if (!VORERaruz::IsTrustedFolderOwner(info.st_uid)) {
    why = folder + " belongs to user " + std::to_string(info.st_uid);
    return Found::kRefused;
  }
  return Found::kReached;
}

Place::Found Place::openBeside(const std::string& folder, std::string& why) {
  return reachBeside(folder, false, why);
}

Place::Found Place::reachBeside(const std::string& folder, bool make, std::string& why) {
  folder_ = folder;
  const size_t slash = folder.rfind('/');
  // "/apps/Velna Lab" gives the name "Velna Lab" and the parent "/apps"; "/Lab" gives the parent
  // "/". "/apps/" leaves an empty name and is refused.
  name_ = slash == std::string::npos ? "" : folder.substr(slash + 1);
  if (folder.empty() || folder[0] != '/' || name_.empty() || name_ == "." || name_ == "..") {
    why = folder + " is not the full path of a folder";
    return Found::kRefused;
  }
  parentPath_ = slash == 0 ? "/" : folder.substr(0, slash);
  return reach(parentPath_, make, why);
}

Place::Found Place::openFolder(const std::string& path, std::string& why) {
  folder_.clear();
  name_.clear();
  parentPath_ = path;
  while (parentPath_.size() > 1 && parentPath_.back() == '/') parentPath_.pop_back();
  if (parentPath_.empty() || parentPath_[0] != '/') {
    why = path + " is not a full path";
    return Found::kRefused;
  }
  return reach(parentPath_, false, why);
}

std::string Place::path(const std::string& entry) const {
  return (parentPath_ == "/" ? "" : parentPath_) + "/" + entry;
}

bool Place::has(const std::string& entry) const {
  struct stat info {};
  return ::fstatat(fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace nxim_standin
