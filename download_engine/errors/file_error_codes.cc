/*
 * Translates file failures in two stages: an errno becomes one of the engine's file error codes,
 * and such a code later becomes the error record shown to the client. An errno without a case of
 * its own is settled by asking whether the volume still has room.
 */
#include "download_engine/errors/file_error_codes.h"

#include <cerrno>

#include "download_engine/engine_log.h"
#include "download_engine/files/file_utils.h"

// `error` is passed by value, so the disk query in the default case cannot disturb it. `path` and
// `neededBytes` matter only in that case.
int64_t fileErrorCodeForErrno(int error, const std::string& path, uint64_t neededBytes) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return kFileErrAccessDenied;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case EXDEV:
      return kFileErrInvalidPath;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kFileErrDiskFull;
    default:
      return classifyFileFailure(path, neededBytes);
  }
}

int64_t classifyFileFailure(const std::string& path, uint64_t neededBytes) {
  bool quota = false;
  // The room test is strict, so even `neededBytes` of 0 reports a full disk when the volume has no
  // free byte left.
  if (!hasEnoughDiskSpace(path, neededBytes, quota)) return kFileErrDiskFull;
  dle::LogTrace("some exception has come");
  return kFileErrOther;
}

void setFileSystemError(int64_t code, DLEErrorStruct& error, const std::string& path) {
  error.action = kDleActionPauseAndNotify;
  switch (code) {
    case kFileErrAccessDenied:
    case kFileErrNoWritePermission:
      error.errorCode = kDleErrAccessDenied;
      // Keeps the incoming code, so 13 and 513 can still be told apart behind their shared client
      // code.
      error.extendedCode = static_cast<uint64_t>(code);
      error.message =
          "Access is denied to read or write the file (or directory) at the given "
          "location: " + path;
      error.resumable = 1;
      return;
    case kFileErrInvalidPath:
      error.errorCode = kDleErrInvalidPath;
      error.extendedCode = kFileErrInvalidPath;
      error.message =
          "The path used is invalid or unavailable and hence operation is not permitted at "
          "this path:" + path;
      error.resumable = 1;
      return;
    case kFileErrDiskFull:
      error.errorCode = kDleErrDiskFull;
      error.extendedCode = kFileErrDiskFull;
      error.message = "The disk is full to create file at:" + path;
      error.resumable = 1;
      return;
    // Takes kFileErrOther and any value outside the enum. This is the only branch that marks the
    // error as not resumable and leaves the path out of the message.
    default:
      error.errorCode = kDleErrFileSystem;
      error.extendedCode = static_cast<uint64_t>(code);
      error.message = "There is some error in handling the file system.";
      error.resumable = 0;
      return;
  }
}
