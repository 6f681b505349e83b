#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <memory>

namespace velna::PackageDownloadManager::zip_internal {

// A minizip handle whose file functions read one already open descriptor
// with pread only: every read goes to the file at an explicit offset, so a
// file that the download engine is still writing is never seen through a
// stale stdio buffer, and any number of handles (one per thread) can share
// the descriptor. Small reads (minizip reads headers a few bytes at a time)
// are served from a 4 KiB look-ahead, which `invalidateReadAhead` drops.
//
// The descriptor is not owned and must outlive the handle. One thread at a
// time uses a handle.
class UnzHandle {
 public:
  // Null when minizip refuses the archive.
  static std::unique_ptr<UnzHandle> Open(int fd);
  ~UnzHandle();
  UnzHandle(const UnzHandle&) = delete;
  UnzHandle& operator=(const UnzHandle&) = delete;

  unzFile get() const { return file_; }

  // Drops the look-ahead so the next read goes to the file. Called before
  // each entry, so bytes that were read ahead past the end of one entry
  // (perhaps not yet downloaded then) are never served for another.
  void invalidateReadAhead();

  struct Stream;  // the per-handle stream minizip opens through our functions

 private:
  explicit UnzHandle(int fd) : fd_(fd) {}
  static voidpf OpenFile(voidpf opaque, const void* name, int mode);

  int fd_;
  Stream* stream_ = nullptr;  // created by OpenFile, freed by minizip's close
  unzFile file_ = nullptr;
};

}  // namespace velna::PackageDownloadManager::zip_internal
