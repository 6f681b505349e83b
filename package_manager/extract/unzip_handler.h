#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

namespace velna::PackageDownloadManager {

namespace zip_internal {
struct CentralDirectory;
class UnzHandle;
}  // namespace zip_internal

// What a progress callback answers.
enum ZLibCallbackAction : int32_t {
  kZLibContinue = 0,
  kZLibStop = 1,  // the entry fails; while links are made, no further link is made
  kZLibSkip = 2,  // only when an entry begins: skip it (it counts as done)
};

// ZLibCBData::action values.
enum ZLibCBActionKind : int32_t {
  kZLibEntryBegins = 1,    // a file entry begins
  kZLibDataWritten = 2,    // byteCount bytes were written
  kZLibEntryFinished = 3,  // an entry or folder is finished, or a link was made
};

// The record handed to the progress callback. The strings are valid for the
// duration of the call only.
struct ZLibCBData {
  int32_t action = 0;
  uint64_t byteCount = 0;
  void* userData = nullptr;
  const char* entryName = nullptr;
  const char* outputPath = nullptr;
  bool isDirectory = false;
};

using ZLibCallback = ZLibCallbackAction (*)(ZLibCBData* data);

// One entry of the central directory. Names longer than the record holds
// are refused by getFileInfo, never truncated.
struct UZ_FileInfo {
  char name[1025];  // every backslash replaced by "/"
  char comment[256];
  uint64_t version;
  uint64_t versionNeeded;
  uint64_t flag;
  uint64_t compressionMethod;
  uint64_t dosDate;
  uint64_t crc;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint64_t internalAttributes;
  uint64_t mode;               // external attributes >> 16 (type and permission bits)
  uint64_t localHeaderOffset;  // file offset of the entry's local header
  uint64_t nameLength;         // name and extra-field lengths of the central header
  uint64_t extraFieldLength;
  bool isDirectory;  // the name ends with "/"
};

// Extracts ZIP archives onto the file system: a whole archive (`unzip`,
// `unzipTo`) or single entries chosen by their central-directory position
// (`gotoFile` then `unzipFile`, for extraction while downloading).
//
// The archive is read with pread only (a file that is still being written is
// never read through a stale buffer) and its central directory is read by us
// as well as by minizip, for the offsets minizip does not hand out
// (getcentralOffset, UZ_FileInfo::localHeaderOffset).
//
// Safety: no entry writes outside the destination. Absolute names, ".."
// components, NUL bytes and names longer than the system allows are refused;
// no path is followed through a symbolic link (one made by an archive or
// any other); links are made after all files, and only when their target
// stays inside the destination. Modes come from the entries' external
// attributes without the setuid, setgid, sticky and world-write bits, and
// folder modes are applied after their contents. Output is bounded by the
// declared sizes (an entry whose data is longer, shorter or fails its CRC
// fails and its partial file is removed), and a whole archive whose declared
// size exceeds the destination's free space is refused before anything is
// written. AppleDouble companions ("__MACOSX/.../._name") become user.*
// extended attributes of their file where the file system allows (skipped
// with a log line where not).
//
// Threads: a handler belongs to one thread at a time. `unzipTo` extracts
// file entries on several worker threads (see setThreadCount); the callback
// is nevertheless always called on the thread that called the handler, one
// call at a time. (UnzipEntryPool, which writes single entries on workers,
// calls it on those workers instead.) Log lines go through the utility layer's log function
// (component "UnzipHandler").
//
// Every operation answers with a boolean; nothing is thrown.
class UnzipHandler {
 public:
  // `mode` value meaning "each entry's own mode".
  static constexpr uint32_t kEntryMode = 0xFFFFFFFFu;

  // Opens `archivePath` when it is not null.
  explicit UnzipHandler(const char* archivePath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  // Closes whatever is open and opens the archive; the default destination
  // becomes the path without the "." suffix of its last component. True when
  // open. An archive whose directory is incomplete (still downloading) or
  // damaged does not open. openZip2 is the same.
  bool openZip(const char* path);
  bool openZip2(const char* path);
  // Closes the current entry and the archive.
  bool closeZip();

  // Extracts the open archive to the default destination with the entries'
  // own modes; false without an archive.
  bool unzip(bool flatten);
  // Reopens `archivePath`, extracts it to `destination` (the default
  // destination when null) and closes it.
  bool unzip(const char* archivePath, const char* destination, bool flatten, uint32_t mode);
  // Extracts every entry (in parallel) to `destination`, then makes the
  // recorded links and applies folder modes. `flatten` drops the folders of
  // the entry names. `mode` other than kEntryMode replaces the mode of every
  // entry. The first failing entry ends the run with false.
  bool unzipTo(const char* destination, bool flatten, uint32_t mode);
  // Extracts the current entry (on the calling thread). A link entry is
  // recorded and made by handleSymlinks; a folder's mode is applied by
  // handleSymlinks too, after its contents. `overlapped` selects the large
  // buffer. `destination` null means the default destination.
  bool unzipFile(const char* destination, bool flatten, uint32_t mode, bool overlapped);

  // A null function keeps the current one; the user pointer is always stored.
  void setCallback(ZLibCallback callback, void* userData);

  // Creates `path` and its missing parents (0775 less the process mask); an
  // empty parent means "/". True when it exists as a folder afterwards
  // (without following a final link).
  bool createFolder(const std::string& path);
  // Creates the folder part of `path` (before its last "/"); false without "/".
  bool createFilePath(const std::string& path);
  // Applies `mode`'s permission bits (less setuid, setgid, sticky and
  // world-write) to `path` without following a link; false for mode 0 or
  // kEntryMode. A link mode is accepted without change: Linux links have no
  // permissions of their own.
  bool setAttribute(const std::string& path, uint32_t mode);
  // Makes every recorded link (no callbacks) and applies the folder modes
  // recorded by unzipFile. The link table stays. False when a link was
  // refused or could not be made.
  bool handleSymlinks();

  bool getFileInfo(UZ_FileInfo* info);
  // Move to the first or next entry; with a non-empty extension, to the first
  // or next whose name ends in "." + extension (case-insensitive). False at
  // the end or without an archive.
  bool gotoFirstFile(const char* extension);
  bool gotoNextFile(const char* extension);
  // Position: the entry's offset in the central directory as minizip counts
  // it; number: its index.
  bool gotoFile(uint64_t position, uint64_t number);
  bool getFileOffset(uint64_t* position, uint64_t* number);
  // File offset of the central directory; 0 without an archive.
  uint64_t getcentralOffset();

  const std::string& defaultDestination() const { return defaultDestination_; }
  // Worker threads for unzipTo and UnzipEntryPool (at least 1). Default:
  // the number of processors, at most 8.
  void setThreadCount(unsigned count) { threadCount_ = count ? count : 1; }

  struct LinkRecord {
    std::string target;  // the link's text
    std::string entryName;
    uint32_t mode = 0;
    std::string destination;              // the destination it was extracted to
    std::vector<std::string> components;  // its path below the destination
  };

 private:
  friend class UnzipRun;
  friend class UnzipEntryPool;

  bool openArchive(const char* path);
  void closeArchive();
  bool moveTo(size_t index);
  bool matches(size_t index, const char* extension) const;
  bool makeLinks(bool callBack);
  void applyFolderModes();

  std::unique_ptr<zip_internal::CentralDirectory> directory_;
  ScopedFd archiveFd_;
  std::unique_ptr<zip_internal::UnzHandle> handle_;
  std::string archivePath_;
  size_t current_ = 0;
  ZLibCBData callbackData_;
  ZLibCallback callback_;
  std::string defaultDestination_;
  std::unique_ptr<char[]> buffer_;
  unsigned threadCount_;
  std::map<std::string, LinkRecord> links_;
  std::map<std::string, uint32_t> folderModes_;  // folder path -> mode, applied deepest first
};

}  // namespace velna::PackageDownloadManager
