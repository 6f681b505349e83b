#pragma once

#include <string>

// The small platform layer of the preferences store: C-style helpers for
// strings, folders, files and Base64. Failures are reported by a false result
// and, where said, a line of the store's logger (prefs_logger.h, component
// "Native-Utils"). Nothing throws. No state; callable from any thread.

// Copies; native strings are UTF-8 here. A null input gives an empty string.
// Always true.
bool utilGetStringFromNativeString(const char* in, std::string& out);
bool utilGetNativeStringFromString(const std::string& in, std::string& out);
bool utilGetNativeStringFromArray(const char* in, std::string& out);
// "%d" of `value`. True.
bool utilGetNativeStringFromInt(int value, std::string& out);

// Appends the Base64 text (RFC 4648, "=" padding, no line breaks) of exactly
// `length` bytes of `data` to `out`. A null `data` or a `length` below 1 logs
// "Invalid arguments to utilEncodeDataInBase64." and gives false.
bool utilEncodeDataInBase64(const char* data, int length, std::string& out);

// utilCreateDirectoryPathWithAttributes(path, -1, -1, 0775).
bool utilCreateDirectoryPath(const std::string& path);

// Creates the folder and its missing parents with `mode` (less the umask).
// An existing path counts as success. When `owner` and `group` are both
// given (not -1), every folder created by this call is handed to them and
// given `mode` exactly; folders that existed before, and anything reached
// through a symbolic link, are never changed. False for a null path or when
// creating or handing over the folder failed.
bool utilCreateDirectoryPathWithAttributes(const char* path, unsigned owner, unsigned group,
                                           unsigned short mode);

// True only when something exists at the path and it is not a folder.
bool utilFileExitsAtPath(const std::string& path);
// Deletes the file when there is one; a folder or a missing path is left and
// gives true. A failed deletion logs a fatal line and gives false.
bool utilDeleteFileIfExitsAtPath(const std::string& path);

// The home folder of the effective user (below the sandbox root when set).
// True.
bool util_getUserFolderPath(std::string& out);
// The home folder of the console user, found without switching the
// effective user. True (false only when the user has no account entry).
bool utilGetUserFolderPath(std::string& out);
// The console user's application-data folder (created when missing).
bool utilGetUserAppDataFolder(std::string& out);
// The machine's application-data folder (created when missing) + "/Velna".
bool utilGetGXFPath(std::string& out);

// Linux volumes count as not case-sensitive for the installer's checks: true
// with `caseSensitive` = false when the volume of `path` can be examined,
// false (flag untouched) otherwise.
bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive);

// Removes the last component of `path` in place ("/a/b" gives "/a", "/a"
// gives "/", "a" gives ""). True when something was removed.
bool utilRemoveFileSpec(std::string& path);
