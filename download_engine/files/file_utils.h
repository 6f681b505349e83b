#pragma once

// The download engine's free file functions. Paths are UTF-8 texts; an out
// code receives the errno of the failure (or a file error code where said).
// None keeps state; all may be called from any thread.

#include <cstdint>
#include <string>

// The engine works only on entries of its own at its names: those of the
// file-system user (the user the download writes as, Linux's fsuid of the
// calling thread), files among them only with no other name. Another
// user's file, link or FIFO at a name of the download, and a second name
// (a hard link) of anyone's file, are never used, replaced or removed.

// Removes the entry at `path` (a file, a link, a FIFO: never followed) when
// it is the file-system user's own (as above). True when nothing is at
// `path` any more; anything else stays (false, errno EPERM).
[[nodiscard]] bool removeOwnEntry(const std::string& path);

// Creates an empty file at `path`, replacing whatever file of the
// file-system user's was there. The new file is created exclusively,
// without following a symbolic link, mode 0644. On failure (also for
// another user's entry at `path`) logs, stores errno and returns false.
[[nodiscard]] bool createLocalFile(const std::string& path, int64_t& errorCode);

// Truncates or extends the existing regular file at `path` to `length`
// bytes; the open never blocks and follows no link. On failure (also for
// anything but a regular file of the writer's own there) `code` receives
// the file error code
// (file_error_codes.h) and the file is deleted when it is the file-system
// user's.
[[nodiscard]] bool setFileLength(const std::string& path, int64_t& code, uint64_t length);

// Deletes the file when it is the file-system user's. An empty path gives
// -80 and false; a missing file counts as success; a failed removal (also
// of another user's file, which stays) stores errno and gives false.
[[nodiscard]] bool deleteFile(const std::string& path, int64_t& errorCode);

// The user quota of the file system holding `path`, for the effective user:
// 1 quota known (`available` = bytes left under the limit), 0 no quota (root,
// quotas unsupported, off or without limits), -1 error.
int util_GetQuotaSize(const std::string& path, uint64_t& available);

// One user's quota record, in bytes.
struct QuotaRecord {
  uint64_t softLimitBytes = 0;
  uint64_t hardLimitBytes = 0;
  uint64_t currentBytes = 0;
};
// The decision of util_GetQuotaSize on a record it has read: 0 when no limit
// is configured, else 1 with the bytes left (0 when over the limit).
int quotaAvailableFromRecord(const QuotaRecord& record, uint64_t& available);

// The bytes that may still be written on the volume holding `path` (or its
// nearest existing parent): its free space for an unprivileged writer, or
// what is left under the user's quota when that is less (`quotaFlag` then
// set). False when neither can be read.
[[nodiscard]] bool availableDiskSpace(const std::string& path, uint64_t& bytes,
                                      bool& quotaFlag);

// True when the volume holding `path` (or its nearest existing parent) has
// room for `bytes`: under the user's quota when there is one, and strictly
// less than the free size of the volume. `quotaFlag` is cleared.
[[nodiscard]] bool hasEnoughDiskSpace(const std::string& path, uint64_t bytes, bool& quotaFlag);

[[nodiscard]] bool fileExistsAtPath(const std::string& path);
// True when `path` itself (not a link's target) is a regular file of the
// file-system user's with no other name: only such a file is resumed,
// sized or reused.
[[nodiscard]] bool ownRegularFileAtPath(const std::string& path);
[[nodiscard]] bool directoryExistsAtPath(const std::string& path);

// Creates the folder and its missing parents with mode 0755.
[[nodiscard]] bool createDirectoryAtPath(const std::string& path, int64_t& errorCode);

// Removes a file, or a folder with everything in it (links are removed, not
// followed; no mount point is entered: it stays, with the folders that lead
// to it, and the removal fails).
[[nodiscard]] bool removeItemAtPath(const std::string& path, int64_t& errorCode);

// Moves `from` to `to` (rename(2)).
[[nodiscard]] bool renameFile(const std::string& to, const std::string& from,
                              int64_t& errorCode);

// Writes `bytes` to `path` atomically: a temporary file beside it, then a
// rename.
[[nodiscard]] bool writeDataToFile(const std::string& path, const std::string& bytes);

// The console user's home folder; the process's own HOME when no console
// user is known. Always true.
bool getConsoleUserHome(std::string& path);

// atoi of the text, as an unsigned 64-bit number.
void stringToNumber(const std::string& text, uint64_t& out);
// The decimal value of `count` characters when every one is a digit, else 0.
void parseDecimal(const char* characters, size_t count, uint64_t& out);
void numberToString(uint64_t value, std::string& out);
