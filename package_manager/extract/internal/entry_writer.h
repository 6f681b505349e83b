#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "package_manager/extract/internal/central_directory.h"
#include "package_manager/extract/internal/pread_file_funcs.h"
#include "package_manager/extract/internal/safe_paths.h"
#include "package_manager/extract/unzip_handler.h"

namespace velna::PackageDownloadManager::zip_internal {

enum class EntryKind {
  kFile,
  kFolder,
  kLink,
  kAppleDouble,  // "__MACOSX/.../._name": attributes for "name"
  kMacMetadata,  // anything else under "__MACOSX/": nothing is written
};

// Where and how one entry is extracted.
struct EntryPlan {
  EntryKind kind = EntryKind::kFile;
  std::string name;                     // the entry name, backslashes turned into "/"
  std::vector<std::string> components;  // path below the destination (empty: the destination)
  std::string outputPath;               // destination + "/" + components
};

// The longest link text and AppleDouble companion read into memory.
constexpr uint64_t kMaxLinkTarget = 4095;
constexpr uint64_t kMaxAppleDouble = 16u << 20;

// Plans the entry; on a name that cannot become a path below `destination`
// the problem is returned (kNone otherwise).
NameProblem PlanEntry(const CentralEntry& entry, const std::string& destination, bool flatten,
                      EntryPlan* plan);

// PlanEntry, logging the refusal of entry `index`; true when planned.
[[nodiscard]] bool PlanEntryOrLog(const CentralDirectory& directory, size_t index,
                                  const std::string& destination, bool flatten,
                                  EntryPlan* plan);
// For each planned entry, whether a later entry of the archive writes the
// same path: a name is written by its last entry alone, so entries of one
// name never write into one file side by side (the result is the last entry
// whole, as sequential extractors leave it). Only files and links are
// replaced (by a later file or link).
std::vector<bool> ReplacedEntries(const std::vector<EntryPlan>& plans);

// What the planned entries declare they write (saturating): files, links
// and companions; folders and other "__MACOSX/" entries write nothing.
uint64_t DeclaredOutputBytes(const CentralDirectory& directory,
                             const std::vector<EntryPlan>& plans);

// Creates the missing folders above planned entries below the destination,
// remembering what it made. One thread at a time.
class ParentMaker {
 public:
  // `whole`: the entry's own path too (a folder entry). False (logged, errno
  // set) when a folder cannot be made or a link or file is in the way.
  [[nodiscard]] bool make(int destinationFd, const EntryPlan& plan, bool whole);

 private:
  std::unordered_set<std::string> made_;
};

// The Unix mode of an entry (external attributes >> 16).
uint32_t EntryMode(const CentralEntry& entry);
// The permission bits that are applied: no setuid, setgid, sticky or
// world-write bit from an archive.
inline uint32_t MaskedPermissions(uint32_t mode) { return mode & 0775u; }
inline bool IsLinkMode(uint32_t mode) { return (mode & 0xF000u) == 0xA000u; }

// The callback a handler starts with: always go on.
ZLibCallbackAction DefaultUnzipCallback(ZLibCBData* data);

// Answers the progress callback for one extraction.
class CallbackSink {
 public:
  virtual ~CallbackSink() = default;
  virtual ZLibCallbackAction call(ZLibCBData* data) = 0;
  // Called once by each worker thread of a WriterPool as it ends.
  virtual void workerExits() {}
};

// Calls the callback on whichever thread reports: the handler's own thread,
// or the workers of a WriterPool when the callback may run on several
// threads at once.
class DirectCallbackSink : public CallbackSink {
 public:
  explicit DirectCallbackSink(ZLibCallback callback) : callback_(callback) {}
  ZLibCallbackAction call(ZLibCBData* data) override { return callback_(data); }

 private:
  const ZLibCallback callback_;
};

// Opens (O_PATH) the destination folder that entries are written below.
ScopedFd OpenDestination(const std::string& destination);
// True when `bytes` fit in the free space of the file system holding the
// folder `destinationFd`; logs and answers false otherwise.
[[nodiscard]] bool RoomFor(int destinationFd, const std::string& destination, uint64_t bytes);

// Extracts entries below one destination folder. One writer per thread; the
// destination descriptor is borrowed.
class EntryWriter {
 public:
  EntryWriter(int destinationFd, char* buffer, size_t bufferSize, void* userData)
      : destinationFd_(destinationFd),
        buffer_(buffer),
        bufferSize_(bufferSize),
        userData_(userData) {}

  // Extracts a file entry through `handle`: the begin, data and finish
  // callbacks go to `sink`. False (logged, partial output removed) on
  // failure; true when written or skipped by the callback.
  bool writeFile(UnzHandle& handle, const CentralDirectory& directory, size_t index,
                 const EntryPlan& plan, uint32_t mode, CallbackSink& sink);

  // Reads an entry of at most `cap` bytes whole into `out` (CRC and size
  // checked). False (logged) otherwise.
  static bool ReadEntry(UnzHandle& handle, const CentralDirectory& directory, size_t index,
                        uint64_t cap, std::string* out);

  // Applies an AppleDouble companion's attributes to its file, creating an
  // empty file when there is none. False (logged) when the data is damaged or
  // the file cannot be reached; attributes the file system refuses are
  // skipped, all of them told in one log line with their count.
  bool applyAppleDouble(UnzHandle& handle, const CentralDirectory& directory, size_t index,
                        const EntryPlan& plan);

 private:
  // The folder of the plan's file, opened beneath the destination (the last
  // one is kept open); -1, logged, when it cannot be reached.
  int parentFd(const EntryPlan& plan);

  int destinationFd_;
  char* buffer_;
  size_t bufferSize_;
  void* userData_;
  std::string cachedParent_;
  ScopedFd cachedParentFd_;
};

}  // namespace velna::PackageDownloadManager::zip_internal
