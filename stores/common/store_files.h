#pragma once

#include <sys/types.h>

#include <string>

// Small file and folder helpers of the stores' own layer. Paths are the
// stores' own (from the folder table or given by the caller).
namespace velna::stores {

// True only when `path` exists and is not a folder.
bool FileExistsAtPath(const std::string& path);

// True when something (of any kind, links included) exists at `path`.
bool PathExists(const std::string& path);

// True when something other than a regular file or a link is at `path` or
// at one of the companion files SQLite opens beside a database ("-journal",
// "-wal", "-shm"): a FIFO or device there would stall the open.
bool SpecialFileAtDatabasePath(const std::string& path);

// True when `path` is an existing folder.
bool DirectoryExists(const std::string& path);

// Creates `path` and each missing parent with `mode`; existing folders are
// left as they are. True when `path` is a folder afterwards.
[[nodiscard]] bool CreateDirectoryPath(const std::string& path, mode_t mode);

// True when nothing but a folder or nothing at all is at `path`, or the file
// or link there was removed; false (logged) when the removal failed.
bool DeleteFileIfExists(const std::string& path);

// `path` without its last component ("/a/b/c" -> "/a/b"); false when there
// is no component to remove.
[[nodiscard]] bool RemoveFileSpec(std::string& path);

}  // namespace velna::stores
