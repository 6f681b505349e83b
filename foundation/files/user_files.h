#pragma once

#include <cstddef>
#include <string>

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

// Whether `path` may serve as a folder of a user's that is written as that
// user: walked as above with kFollowAny, as far as it exists (a missing
// rest is made later). False with `why` for a walk that meets /proc, a
// non-folder on the way or too many links.
[[nodiscard]] bool IsReachableFolder(const std::string& path, std::string* why = nullptr);

// Whether `path` is `user`'s own folder, fit to be handed to a program that
// runs as root: walked as `user` (ScopedUserFileAccess) with kFollowRootOnly,
// and the folder (or, when its last components are missing, the deepest
// one that exists) is a folder owned by `user` and writable by its owner.
// False with `why` otherwise (also when acting as the user is impossible).
[[nodiscard]] bool IsUsersOwnFolder(const ConsoleUserInfo& user, const std::string& path,
                                    std::string* why = nullptr);

}  // namespace VORERaruz
