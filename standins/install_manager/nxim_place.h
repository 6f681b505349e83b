#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/base/scoped_fd.h"

// How the stand-in install-manager library reaches the folder that holds an
// install folder F (F's parent, where its stages, old trees and removal
// folder lie too), so that nobody but root and the users the install is for
// can steer where root removes, moves or writes.
//
// The parent is walked from "/" (foundation/files/folder_walk.h) following
// only links that root owns: a link of any other user on the way, the
// asking user's too, ends the walk. The folder reached must be a folder of
// root or of an asking user (the library's own user, the user who started
// the run, the console user: IsTrustedFolderOwner,
// foundation/files/user_files.h) that no other user may write to (group and
// others have no write permission, unless it is sticky), and F, where it
// exists, a real folder of root or of an asking user. The folders on the
// way may be anybody's: what follows works only relative to the parent's
// descriptor (openat, renameat, unlinkat, mkdirat), never through its path
// again, so a rename or a link above it afterwards changes nothing of what
// root touches.
namespace nxim_standin {

class Place {
 public:
  enum class Found {
    kReached,  // the parent is open
    kMissing,  // a folder on the way does not exist (nothing of F can be there)
    kRefused,  // the walk or a check refused it: nothing may be touched
  };

  // Reaches the parent of the full path `folder` for work on the folder;
  // with `make`, the missing folders on the way are made (mode 0755)
  // first. `why` says what refused it or what is missing.
  Found open(const std::string& folder, bool make, std::string& why);
  // The same for work beside the folder only (its leftovers): the parent
  // is checked, the folder itself is not.
  Found openBeside(const std::string& folder, std::string& why);
  // The same for a folder path whose entries are to be looked at (the
  // parent of install folders); the Place's own name is then empty.
  Found openFolder(const std::string& path, std::string& why);

  // The parent, open for reading (a folder descriptor).
  int fd() const { return parent_.get(); }
  // F as given, its name in the parent, and the parent's path.
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& parentPath() const { return parentPath_; }
  // "<parent>/<entry>": an entry of the parent as texts and records name it.
  std::string path(const std::string& entry) const;
  // Whether the parent holds an entry `entry` (links are entries too).
  bool has(const std::string& entry) const;

 private:
  Found reach(const std::string& path, bool make, std::string& why);
  Found reachBeside(const std::string& folder, bool make, std::string& why);

  velna::ScopedFd parent_;
  std::string folder_;
  std::string name_;
  std::string parentPath_;
};

}  // namespace nxim_standin
