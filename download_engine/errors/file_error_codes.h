#pragma once

#include <cstdint>
#include <string>

#include "download_engine/dle_records.h"

// File error codes that the output file and the file utilities leave in a
// type-1 error record. The first two keep the values of the file errors they
// stand for; the last two are the engine's own.
enum DleFileErrorCode : int64_t {
  kFileErrAccessDenied = 13,       // no permission (EACCES and the like)
  kFileErrNoWritePermission = 513,
  kFileErrInvalidPath = 514,       // the path cannot be used
  kFileErrDiskFull = 10020,        // no room on the volume (or quota)
  kFileErrOther = 10030,           // any other failure
};

// Maps a Linux errno of a failed file operation onto a file error code (see
// docs/platform.md). ENOSPC and EDQUOT are a full disk; errors without a
// row of their own become kFileErrDiskFull when the volume holding `path`
// has no room for `neededBytes` (classifyFileFailure), else kFileErrOther.
[[nodiscard]] int64_t fileErrorCodeForErrno(int error, const std::string& path,
                                            uint64_t neededBytes);

// Asks the file utilities whether the volume holding `path` has room for
// `neededBytes`: no room gives kFileErrDiskFull, room kFileErrOther.
[[nodiscard]] int64_t classifyFileFailure(const std::string& path, uint64_t neededBytes);

// Maps a file error code onto the client's error record: code, extended
// code, message and resumable; the action becomes 0 (pause and notify) and
// the wait is left as it was.
void setFileSystemError(int64_t code, DLEErrorStruct& error, const std::string& path);
