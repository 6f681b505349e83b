#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/system/console_user.h"

namespace VORERaruz {

// Reading a user's own files, and judging a user's folders, from a process
// that may be root. What lies in a user's home is the user's to change:
// root reads it only as the user could (that user's file-system ids,
// ScopedUserFileAccess), and hands a folder of the user's to a program that
// runs as root only when it is the user's own. Any thread may call these;
// nothing is shared.

// The largest settings file of a user's that is read (user-dirs.dirs, the
// notice and application preferences).
inline constexpr size_t kMaxUserSettingsFileSize = 256 * 1024;

// Reads a file that belongs to `user` (one of their settings): as the user,
// only a regular file (a FIFO or a device is refused without blocking),
// never through a link at its own name (links on the way are followed with
// the user's permissions), and only when it holds at most `maxBytes` bytes.
// False, `out` unchanged and `error` set otherwise. In a process that is not
// root, and for a user that is root, the same rules with the process's ids.
[[nodiscard]] bool ReadUserFile(const ConsoleUserInfo& user, const std::string& path,
                                size_t maxBytes, std::string& out,
                                std::string* error = nullptr);

// ReadUserFile for the console user; a root process that cannot find that
// user's account reads nothing.
[[nodiscard]] bool ReadConsoleUserFile(const std::string& path, size_t maxBytes,
                                       std::string& out, std::string* error = nullptr);

// The checks below walk a folder path as foundation/files/folder_walk.h
// describes (WalkToFolder), with the calling thread's file-system ids.

// Whether `path` is `user`'s own folder, fit to be handed to a program that
// runs as root: walked as `user` (ScopedUserFileAccess) with kFollowRootOnly,
// and the folder (or, when its last components are missing, the deepest
// one that exists) is a folder owned by `user` and writable by its owner.
// False with `why` otherwise (also when acting as the user is impossible).
[[nodiscard]] bool IsUsersOwnFolder(const ConsoleUserInfo& user, const std::string& path,
                                    std::string* why = nullptr);

// Whether root alone may change the folder `path` and the way to it, fit
// to be handed to a program that works by path as root (and follows
// whatever it finds there): walked with kFollowRootOnly, each folder on the
// way is root's and no other user may change its entries
// (OthersMayChangeEntries), and the folder (or, when its last components
// are missing, the deepest one that exists) is root's and writable by
// neither its group nor others. False otherwise, with `why` naming the
// folder or link refused and who else may change it (also when the walk
// itself fails).
[[nodiscard]] bool IsRootOnlyFolder(const std::string& path, std::string* why = nullptr);

// Whether a run as root trusts the folders of user `uid` as it trusts its
// own: root, the process's own user, the user who started the run
// (RunStarter) and the console user.
[[nodiscard]] bool IsTrustedFolderOwner(uid_t uid);

// Whether users other than the owner of the folder `info` may rename,
// replace or remove what lies in it: a sticky folder keeps each entry to
// its owner; a group's write counts unless the owner is the group's only
// user (listed, or by their primary group).
[[nodiscard]] bool OthersMayChangeEntries(const struct stat& info);

// Whether the entry `info` is `owner`'s own, to use, resume or remove:
// theirs, and, for a regular file, with no other name (a hard link someone
// made to a file that lies elsewhere is never theirs, whoever owns the
// file).
[[nodiscard]] bool IsOwnEntry(const struct stat& info, uid_t owner);

// Reaches the folder `path` that the calling thread is to write into, with
// the thread's file-system ids, making the missing folders on the way
// (0755, the umask applies): `folder` is then an O_PATH descriptor of it,
// and whatever is written there afterwards is written relative to that
// descriptor, never through the path again.
// - A thread that writes as a user (its file-system uid is not root's)
//   follows every link by its text: the user's own permissions bound where
//   they lead. Only /proc is refused.
// - A thread that writes as root reaches it as install folders are reached:
//   only links that root owns are followed (one of any other user's on the
//   way, the console user's too, is refused), and the folder reached must
//   be root's or a trusted user's (IsTrustedFolderOwner) that no other user
//   may change (OthersMayChangeEntries). A folder another user may change
//   above it changes nothing: the descriptor stays that folder.
// False with `why` (and nothing made beyond what the walk made) otherwise.
[[nodiscard]] bool ReachFolderToWrite(const std::string& path, velna::ScopedFd& folder,
                                      std::string* why = nullptr);

}  // namespace VORERaruz
