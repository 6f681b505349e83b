// Completion of a download: the temporary file becomes the target by an
// exclusive rename, or is inflated into it (gzip single streams).

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "download_engine/engine/download_global_data.h"
#include "download_engine/engine_log.h"
#include "download_engine/errors/file_error_codes.h"
#include "download_engine/files/file_utils.h"
#include "foundation/base/scoped_fd.h"
#include "foundation/files/regular_file.h"

namespace {

// rename(2) that never replaces an existing target.
int renameNoReplace(const std::string& from, const std::string& to) {
  // Returns 0 or the errno value itself rather than -1, since renameToTarget() and
  // gunzipToTarget() both tell EEXIST apart from other failures.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes are taken to mean that the exclusive form is not available; EEXIST and
  // the rest are final and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// Gives the file its final name. Before completion the source is the temporary file; once
// progressState_ is kDleStateComplete the data already bears targetFileName, and a call with
// another name moves it on from there. An empty name stands for targetFileName.
bool DownloadGlobalData::renameToTarget(const std::string& name) {
  const std::string source = settings_.targetFolder + (progressState_ == kDleStateComplete
                                                           ? settings_.targetFileName
                                                           : settings_.tempFileName);
  const std::string target =
      settings_.targetFolder + (name.empty() ? settings_.targetFileName : name);
  output_.close();
  if (fileExistsAtPath(target)) {
    setError(-100, "Failed to rename the file as there is already another file with that name "
                   "present",
             0, true, kDleActionPauseAndNotify);
    return false;
  }
  const int error = renameNoReplace(source, target);
  if (error == 0) return true;
  // The check above gives the usual answer early, but another process can take the name in
  // between. The rename itself is exclusive, so that case ends here with the same error and the
  // other file untouched.
  if (error == EEXIST) {
    setError(-100, "Failed to rename the file as there is already another file with that name "
                   "present",
             0, true, kDleActionPauseAndNotify);
    return false;
  }
  dle::LogError("Failed to rename file %s to %s with error code %d.", source.c_str(),
                target.c_str(), error);
  DLEErrorStruct record;
  setFileSystemError(fileErrorCodeForErrno(error, source, 0), record, source);
  setCurrentError(record);
  return false;
}

// Inflates into a side file with the suffix .inflate and moves it to the target only when
// complete, so a failure leaves no half-written target and keeps the downloaded source.
bool DownloadGlobalData::gunzipToTarget(const std::string& name) {
  const std::string source = settings_.targetFolder + settings_.tempFileName;
  const std::string target =
      settings_.targetFolder + (name.empty() ? settings_.targetFileName : name);
  const std::string inflating = source + ".inflate";
  output_.close();
  auto fail = [&](const char* why) {
    dle::LogError("Failed in Unzipping the gzipped http response (%s)", why);
    setError(kDleErrFileSystem, "Failed in Unzipping the gzipped http response", 0, true,
             kDleActionPauseAndNotify);
    (void)removeOwnEntry(inflating);
    return false;
  };
  if (fileExistsAtPath(target)) {
    setError(-100, "Failed to unzip the file as there is already another file with that name "
                   "present",
             0, true, kDleActionPauseAndNotify);
    return false;
  }
  velna::ScopedFd in = velna::OpenRegularFile(source, 0, velna::kRegularFileNoFollow);
  if (!in.valid()) return fail("cannot open the download");
  (void)removeOwnEntry(inflating);
  velna::ScopedFd out(
      ::open(inflating.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail("cannot create the inflated file");

  z_stream stream;
  // Zeroed allocator fields make zlib use its own allocation functions, and inflateInit2 expects
  // them to be set beforehand.
  std::memset(&stream, 0, sizeof(stream));
  // 15 asks for the largest window, 32 KiB, and the added 16 makes zlib accept the gzip format
  // only, so plain zlib data fails as damaged.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return fail("zlib");
  std::vector<uint8_t> input(256 * 1024);
  std::vector<uint8_t> output(256 * 1024);
  uint64_t produced = 0;
  bool ended = false;
  bool ok = true;
  bool sawInput = false;
  while (ok) {
    const ssize_t got = ::read(in.get(), input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    sawInput = true;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    while (ok && stream.avail_in > 0) {
      // Output from several gzip members is joined into one file. Bytes left after a member's end
      // must therefore be a further member: anything else fails in inflate().
      if (ended) {
        // Another gzip member follows.
        if (inflateReset(&stream) != Z_OK) ok = false;
        ended = false;
      }
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      const size_t have = output.size() - stream.avail_out;
      produced += have;
      // Tested before writing, so the side file never grows past the limit, however strongly the
      // input is compressed.
      if (produced > timing_.gunzipOutputLimit) {
        ok = false;
        break;
      }
      size_t written = 0;
      while (written < have) {
        const ssize_t put = ::write(out.get(), output.data() + written, have - written);
        if (put < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        written += static_cast<size_t>(put);
      }
      if (result == Z_STREAM_END) ended = true;
      // Input left over with nothing produced means no headway; without this the inner loop could
      // turn forever.
      if (result == Z_BUF_ERROR && stream.avail_in > 0 && have == 0) ok = false;
    }
  }
  // Drain what zlib still holds.
  while (ok && !ended && sawInput) {
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_FINISH);
    const size_t have = output.size() - stream.avail_out;
    produced += have;
    if (produced > timing_.gunzipOutputLimit) ok = false;
    if (ok && have > 0 && ::write(out.get(), output.data(), have) != static_cast<ssize_t>(have)) {
      ok = false;
    }
    if (result == Z_STREAM_END) ended = true;
    else if (have == 0) ok = false;
  }
  inflateEnd(&stream);
  // An empty download has sawInput false and passes, giving an empty target; input that stops
  // before a member's end does not.
  if (!ok || (sawInput && !ended)) return fail("damaged, truncated or too large");
  // Flushed before the rename, so that the target name does not appear before its contents are on
  // disk.
  if (::fsync(out.get()) != 0) return fail("cannot flush");
  out.reset();
  const int error = renameNoReplace(inflating, target);
  if (error != 0) {
    if (error == EEXIST) {
      setError(-100, "Failed to unzip the file as there is already another file with that name "
                     "present",
               0, true, kDleActionPauseAndNotify);
      (void)removeOwnEntry(inflating);
      return false;
    }
    return fail("cannot move the inflated file");
  }
  dle::LogInfo("successfully unzipped the gzip response");
  ::unlink(source.c_str());
  return true;
}
