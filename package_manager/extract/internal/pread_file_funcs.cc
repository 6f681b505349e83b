/*
 * Gives minizip a read-only view of an archive through a descriptor and pread. Open hands minizip
 * a table of callbacks, and OpenFile creates the Stream that they all share. The Stream keeps its
 * own position, so the descriptor's file offset is neither used nor moved. Small reads go through
 * a 4,096-byte cache, and larger ones go straight to the caller's buffer.
 */
#include "package_manager/extract/internal/pread_file_funcs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velna::PackageDownloadManager::zip_internal {

// The cache holds cacheLength bytes from file offset cacheStart; a length of 0 means empty.
// `error` keeps the errno of the last failure for ErrorFile.
struct UnzHandle::Stream {
  int fd = -1;
  uint64_t pos = 0;
  int error = 0;
  uint64_t cacheStart = 0;
  size_t cacheLength = 0;
  unsigned char cache[4096];
};

namespace {

constexpr size_t kSmallRead = 256;

// Returns fewer bytes than asked only at the end of the file; a failure gives -1 even if some
// bytes had arrived.
ssize_t PreadFull(int fd, unsigned char* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

uLong ReadFile(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<UnzHandle::Stream*>(stream);
  auto* out = static_cast<unsigned char*>(buffer);
  if (size < kSmallRead) {
    // A read must fit wholly in the cache, or it is refilled from pos. With bytes 1000 to 5095
    // cached, 4 bytes at 5094 reach 5098, past 5096, and cause a refill.
    if (s->pos < s->cacheStart || s->pos + size > s->cacheStart + s->cacheLength) {
      ssize_t n = PreadFull(s->fd, s->cache, sizeof s->cache, s->pos);
      if (n < 0) {
        s->error = errno;
        s->cacheLength = 0;
        return 0;
      }
      s->cacheStart = s->pos;
      s->cacheLength = static_cast<size_t>(n);
    }
    // After a refill near the file end the cache may hold less than asked; the inner min stops the
    // subtraction from wrapping when pos lies beyond it.
    const uint64_t available =
        s->cacheStart + s->cacheLength - std::min(s->pos, s->cacheStart + s->cacheLength);
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, available));
    if (count > 0) std::memcpy(out, s->cache + (s->pos - s->cacheStart), count);
    s->pos += count;
    return static_cast<uLong>(count);
  }
  ssize_t n = PreadFull(s->fd, out, size, s->pos);
  if (n < 0) {
    s->error = errno;
    return 0;
  }
  s->pos += static_cast<uint64_t>(n);
  return static_cast<uLong>(n);
}

uLong WriteFile(voidpf, voidpf stream, const void*, uLong) {
  static_cast<UnzHandle::Stream*>(stream)->error = EBADF;
  return 0;
}

ZPOS64_T TellFile(voidpf, voidpf stream) {
  return static_cast<UnzHandle::Stream*>(stream)->pos;
}

long SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<UnzHandle::Stream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      struct stat st {};
      if (::fstat(s->fd, &st) != 0) {
        s->error = errno;
        return -1;
      }
      base = static_cast<uint64_t>(st.st_size);
      break;
    }
    default:
      return -1;
  }
  // The cache can stay, as it is matched by absolute offset.
  s->pos = base + offset;
  return 0;
}

// Frees the stream but leaves the descriptor open.
int CloseFile(voidpf, voidpf stream) {
  delete static_cast<UnzHandle::Stream*>(stream);
  return 0;
}

int ErrorFile(voidpf, voidpf stream) { return static_cast<UnzHandle::Stream*>(stream)->error; }

}  // namespace

voidpf UnzHandle::OpenFile(voidpf opaque, const void*, int mode) {
  auto* handle = static_cast<UnzHandle*>(opaque);
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  auto* stream = new Stream;
  stream->fd = handle->fd_;
  handle->stream_ = stream;
  return stream;
}

std::unique_ptr<UnzHandle> UnzHandle::Open(int fd) {
  std::unique_ptr<UnzHandle> handle(new UnzHandle(fd));
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &UnzHandle::OpenFile;
  funcs.zread_file = &ReadFile;
  funcs.zwrite_file = &WriteFile;
  funcs.ztell64_file = &TellFile;
  funcs.zseek64_file = &SeekFile;
  funcs.zclose_file = &CloseFile;
  funcs.zerror_file = &ErrorFile;
  // OpenFile gets the handle back through this pointer, so the handle must stay at one address; it
  // lives on the heap for that.
  funcs.opaque = handle.get();
  handle->file_ = unzOpen2_64("", &funcs);
  if (!handle->file_) return nullptr;  // minizip closed the stream itself
  return handle;
}

UnzHandle::~UnzHandle() {
  if (file_) unzClose(file_);
}

void UnzHandle::invalidateReadAhead() {
  // With length 0 the next small read cannot be met from the cache and goes to the file.
  if (stream_) stream_->cacheLength = 0;
}

}  // namespace velna::PackageDownloadManager::zip_internal
