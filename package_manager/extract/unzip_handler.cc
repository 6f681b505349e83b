/*
 * Opens an archive, moves a cursor over its entries and reports their metadata. openArchive sets
 * the descriptor, the parsed directory and the minizip handle together and closeArchive drops them
 * together, so a set `handle_` means that the other two are there. Entries are addressed by their
 * index in `directory_->entries`; moveTo brings minizip and `current_` to the same index, and the
 * goto methods all end in it. The folder and attribute methods work on plain paths and need no
 * open archive.
 */
#include "package_manager/extract/unzip_handler.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/files/regular_file.h"
#include "foundation/logging/util_log.h"
#include "package_manager/extract/internal/central_directory.h"
#include "package_manager/extract/internal/entry_writer.h"
#include "package_manager/extract/internal/pread_file_funcs.h"
#include "package_manager/extract/internal/safe_paths.h"

namespace velna::PackageDownloadManager {
namespace {

using zip_internal::CentralDirectory;
using zip_internal::CentralEntry;

constexpr const char* kComponent = "UnzipHandler";
constexpr int kDebug = 10;
constexpr int kWarn = 40;
constexpr int kError = 50;
constexpr size_t kBufferSize = 262144;
constexpr int kFolderAttempts = 20;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

// hardware_concurrency may answer 0 when the number is unknown, which becomes 1 here; 16
// processors give 8.
unsigned DefaultThreadCount() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, 8u);
}

// Cuts the last extension: "/d/pkg.zip" gives "/d/pkg" and "pkg.tar.gz" gives "pkg.tar". A dot in
// a folder name does not count, so "/d.x/pkg" is returned unchanged.
std::string DefaultDestinationFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

UnzipHandler::UnzipHandler(const char* archivePath)
    : callback_(&zip_internal::DefaultUnzipCallback),
      buffer_(new char[kBufferSize]),
      threadCount_(DefaultThreadCount()) {
  // The result cannot be returned from here. After a failed open `handle_` is null, and calls such
  // as unzip and gotoFirstFile answer false.
  if (archivePath) openZip(archivePath);
}

UnzipHandler::~UnzipHandler() { closeArchive(); }

bool UnzipHandler::openArchive(const char* path) {
  // The former archive is closed before the new path is looked at, so a failed call leaves no
  // archive open.
  closeArchive();
  if (!path || !*path) return false;
  // Never blocks on a FIFO or device at the name; only a regular file is an
  // archive.
  std::string why;
  ScopedFd fd = velna::OpenRegularFile(path, 0, 0, &why);
  if (!fd) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to open archive %s: %s", path, why.c_str());
    return false;
  }
  auto directory = std::make_unique<CentralDirectory>();
  std::string problem;
  if (!zip_internal::ReadCentralDirectory(fd.get(), directory.get(), &problem)) {
    VORERaruz::UtilLog(kDebug, kComponent, "Cannot read the directory of %s: %s", path,
                       problem.c_str());
    return false;
  }
  auto handle = zip_internal::UnzHandle::Open(fd.get());
  if (!handle) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to open archive %s", path);
    return false;
  }
  unz_global_info64 global{};
  // Both readers must count the same entries, because moveTo passes an index into `directory_` to
  // minizip as its file number.
  if (unzGetGlobalInfo64(handle->get(), &global) != UNZ_OK ||
      global.number_entry != directory->entries.size()) {
    VORERaruz::UtilLog(kError, kComponent, "Inconsistent directory in %s", path);
    return false;
  }
  // Members are set only once the checks have passed. The handle merely borrows the descriptor, so
  // `archiveFd_` takes it over to keep it open while the handle lives.
  archiveFd_ = std::move(fd);
  directory_ = std::move(directory);
  handle_ = std::move(handle);
  archivePath_ = path;
  defaultDestination_ = DefaultDestinationFor(archivePath_);
  current_ = 0;
  return true;
}

void UnzipHandler::closeArchive() {
  // The handle goes first, because the descriptor it reads through must outlive it.
  handle_.reset();
  directory_.reset();
  archiveFd_.reset();
  current_ = 0;
}

bool UnzipHandler::openZip(const char* path) { return openArchive(path); }
bool UnzipHandler::openZip2(const char* path) { return openArchive(path); }

bool UnzipHandler::closeZip() {
  if (!handle_) return false;
  unzCloseCurrentFile(handle_->get());
  closeArchive();
  return true;
}

bool UnzipHandler::unzip(bool flatten) {
  if (!handle_) return false;
  return unzipTo(defaultDestination_.c_str(), flatten, kEntryMode);
}

bool UnzipHandler::unzip(const char* archivePath, const char* destination, bool flatten,
                         uint32_t mode) {
  if (!openZip(archivePath)) return false;
  const std::string target = destination ? destination : defaultDestination_;
  const bool result = unzipTo(target.c_str(), flatten, mode);
  // Closes after a failed extraction too, so the caller has to open the archive again for any
  // further call on it.
  closeZip();
  return result;
}

void UnzipHandler::setCallback(ZLibCallback callback, void* userData) {
  // A null callback keeps the present one, but `userData` is replaced in either case.
  if (callback) callback_ = callback;
  callbackData_.userData = userData;
}

// Climbs to the nearest existing folder, then creates the missing ones on the way back. With only
// "/a" present, "/a/b/c" makes "/a/b" first and then "/a/b/c".
bool UnzipHandler::createFolder(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  // lstat looks at the name itself, so a link is refused here even when it points to a folder.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  // An empty parent is the root folder.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (parent != "/" && !createFolder(parent)) return false;
  for (int attempt = 1; attempt <= kFolderAttempts; ++attempt) {
    if (::mkdir(path.c_str(), 0775) == 0) return true;
    const int error = errno;
    // The name appeared after the lstat above, and a folder made by someone else will do. A path
    // ending in "/" comes here as well: for "/a/b/" the parent "/a/b" has just been made.
    if (error == EEXIST && ::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    VORERaruz::UtilLog(kDebug, kComponent, "Failed to create directory: %s with code %s",
                       path.c_str(), strerror(error));
    // Lasting errors end the loop at the first attempt. Transient ones get 20 attempts with 19
    // pauses of 100 ms, so one folder can hold up the calling thread for about 1.9 seconds.
    if (!zip_internal::IsTransientError(error) || attempt == kFolderAttempts) {
      VORERaruz::UtilLog(kWarn, kComponent,
                         "Failed to create directory after %d retry attempts: %s with code %s",
                         attempt, path.c_str(), strerror(error));
      return false;
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
  return false;
}

// Makes the folders above the file, not the file itself. A path without any "/" names no folder
// and gives false.
bool UnzipHandler::createFilePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  if (slash == 0) return true;  // directly under the root folder
  return createFolder(path.substr(0, slash));
}

bool UnzipHandler::setAttribute(const std::string& path, uint32_t mode) {
  // False also covers these two values, for which the path is left alone. A link mode leaves it
  // alone too, but answers true.
  if (mode == 0 || mode == kEntryMode) return false;
  if (zip_internal::IsLinkMode(mode)) return true;
  return ::fchmodat(AT_FDCWD, path.c_str(), zip_internal::MaskedPermissions(mode),
                    AT_SYMLINK_NOFOLLOW) == 0;
}

bool UnzipHandler::moveTo(size_t index) {
  if (!handle_ || index >= directory_->entries.size()) return false;
  handle_->invalidateReadAhead();
  // With the stored position minizip jumps straight to the entry's directory record instead of
  // walking there from the first one.
  unz64_file_pos position{directory_->entries[index].positionInCentralDir, index};
  if (unzGoToFilePos64(handle_->get(), &position) != UNZ_OK) return false;
  // Updated only after the jump succeeded, so a failed move keeps the former index.
  current_ = index;
  return true;
}

// Compares the text after the last dot without regard to case, so `extension` is given without a
// dot: "so" matches "lib/A.SO", while "tar.gz" never matches "x.tar.gz". A null or empty extension
// matches any entry.
bool UnzipHandler::matches(size_t index, const char* extension) const {
  if (!extension || !*extension) return true;
  const std::string& name = directory_->entries[index].name;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return strcasecmp(name.c_str() + dot + 1, extension) == 0;
}

bool UnzipHandler::gotoFirstFile(const char* extension) {
  if (!handle_) return false;
  for (size_t i = 0; i < directory_->entries.size(); ++i) {
    if (matches(i, extension)) return moveTo(i);
  }
  return false;
}

bool UnzipHandler::gotoNextFile(const char* extension) {
  if (!handle_) return false;
  // Starts behind the current entry, and `current_` stays put when nothing matches, so a later
  // call with another extension searches from the same place.
  for (size_t i = current_ + 1; i < directory_->entries.size(); ++i) {
    if (matches(i, extension)) return moveTo(i);
  }
  return false;
}

bool UnzipHandler::gotoFile(uint64_t position, uint64_t number) {
  // Takes the pair that getFileOffset answers. The range test comes first because `number` indexes
  // the entries, and the position must belong to that entry, which turns away most pairs kept from
  // another archive.
  if (!handle_ || number >= directory_->entries.size() ||
      directory_->entries[number].positionInCentralDir != position) {
    return false;
  }
  return moveTo(static_cast<size_t>(number));
}

bool UnzipHandler::getFileOffset(uint64_t* position, uint64_t* number) {
  // An open archive may have no entries, and then `current_` is 0 without naming one.
  if (!handle_ || directory_->entries.empty() || !position || !number) return false;
  *position = directory_->entries[current_].positionInCentralDir;
  *number = current_;
  return true;
}

uint64_t UnzipHandler::getcentralOffset() {
  if (!directory_) return 0;
  // Adds the bytes in front of the archive data to the recorded offset: 1000 with 200 bytes before
  // gives 1200 as the place in the file.
  return directory_->centralDirOffset + directory_->bytesBefore;
}

bool UnzipHandler::getFileInfo(UZ_FileInfo* info) {
  if (!info) return false;
  // Cleared before the other checks, so a refused entry leaves only zeros. The zeros also
  // terminate the name and comment copied below.
  std::memset(info, 0, sizeof *info);
  if (!handle_ || directory_->entries.empty()) return false;
  const CentralEntry& entry = directory_->entries[current_];
  // `>=` keeps room for the terminating NUL. A long name is refused because a shortened one would
  // name something else; a long comment is simply cut.
  if (entry.name.size() >= sizeof info->name || entry.hasNul) {
    VORERaruz::UtilLog(kError, kComponent, "Entry name of %zu bytes refused",
                       entry.name.size());
    return false;
  }
  std::memcpy(info->name, entry.name.data(), entry.name.size());
  std::replace(info->name, info->name + entry.name.size(), '\\', '/');
  const size_t commentLength = std::min(entry.comment.size(), sizeof info->comment - 1);
  std::memcpy(info->comment, entry.comment.data(), commentLength);
  info->version = entry.versionMadeBy;
  info->versionNeeded = entry.versionNeeded;
  info->flag = entry.flag;
  info->compressionMethod = entry.method;
  info->dosDate = entry.dosDate;
  info->crc = entry.crc;
  info->compressedSize = entry.compressedSize;
  info->uncompressedSize = entry.uncompressedSize;
  info->internalAttributes = entry.internalAttributes;
  // The upper half of the external attributes holds the Unix mode: 0x81A40000 gives 0x81A4, octal
  // 100644, a regular file with permissions 0644.
  info->mode = entry.externalAttributes >> 16;
  info->localHeaderOffset = entry.localHeaderOffset + directory_->bytesBefore;
  info->nameLength = entry.nameLength;
  info->extraFieldLength = entry.extraLength;
  // Tested after the backslashes were turned, so an entry named "dir\" counts as a folder too.
  info->isDirectory = entry.name.size() > 0 && (info->name[entry.name.size() - 1] == '/');
  return true;
}

}  // namespace velna::PackageDownloadManager
