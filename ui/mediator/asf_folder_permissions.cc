// The access rights of the machine-wide shared folder, which keeps the
// product icon folders for later runs of other users: readable by everyone,
// writable by its owner only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "ui/mediator/view_mediator_base.h"

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Sets the mode of the opened entry by its kind and walks into folders.
// Entries are opened without following links, so a link (or something
// swapped in for one) is never changed through.
bool ChangeTree(int fd, int depth) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return fchmod(fd, kFileMode) == 0;
  if (!S_ISDIR(info.st_mode)) return true;
  bool ok = fchmod(fd, kFolderMode) == 0;
  // Deeper than any icon folder ever is: refuse to walk on.
  if (depth > 32) return false;
  bool whole = false;
  const std::vector<std::string> names = VORERaruz::EntriesOf(fd, &whole);
  if (!whole && names.empty()) return false;
  for (const std::string& name : names) {
    velna::ScopedFd child(
        openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child.valid()) {
      // A link is left as it is.
      if (errno == ELOOP) continue;
      ok = false;
      continue;
    }
    ok = ChangeTree(child.get(), depth + 1) && ok;
  }
  return ok;
}

}  // namespace

bool setASFFolderPermissions() {
  std::string shared;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kSharedVelnaFolder,
                                              shared)) {
    return false;
  }
  velna::ScopedFd sharedFd(open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sharedFd.valid() || fchmod(sharedFd.get(), kFolderMode) != 0) return false;
  velna::ScopedFd installer(openat(sharedFd.get(), ViewMediatorBase::kInstallerFolder,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return installer.valid() && ChangeTree(installer.get(), 0);
}
