/*
 * Finds how far a ZIP entry reaches in an archive that may still be downloading. ReadLocalHeader()
 * takes the flags and the two lengths from the entry's own header, and EntryEnd() adds them up
 * with the compressed size.
 */
#include "package_manager/extract_while_downloading/internal/zip_entry_span.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace velna::PackageDownloadManager::internal {
namespace {

uint16_t Little16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Compares against max - b, which can't wrap, where a + b could.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

bool ReadLocalHeader(int fd, uint64_t offset, LocalHeaderInfo& out) {
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  unsigned char bytes[kLocalHeaderSize];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t got =
        pread(fd, bytes + done, sizeof bytes - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file as it is now. `out` is left untouched on failure.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  if (bytes[0] != 'P' || bytes[1] != 'K' || bytes[2] != 3 || bytes[3] != 4) return false;
  out.flags = Little16(bytes + 6);
  out.nameLength = Little16(bytes + 26);
  out.extraLength = Little16(bytes + 28);
  return true;
}

uint64_t EntryEnd(uint64_t offset, const LocalHeaderInfo& header, uint64_t compressedSize,
                  uint64_t centralDirectoryOffset) {
  // The inner sum is at most 30 + 2 * 65535 = 131100, so only adding the offset needs saturation.
  uint64_t dataStart = SaturatingAdd(
      offset, kLocalHeaderSize + uint64_t{header.nameLength} + uint64_t{header.extraLength});
  uint64_t dataEnd = SaturatingAdd(dataStart, compressedSize);
  if ((header.flags & kDataDescriptorFlag) == 0) return dataEnd;
  uint64_t withDescriptor = SaturatingAdd(dataEnd, kMaxDataDescriptorSize);
  if (dataEnd <= centralDirectoryOffset && withDescriptor > centralDirectoryOffset) {
    return centralDirectoryOffset;
  }
  return withDescriptor;
}

}  // namespace velna::PackageDownloadManager::internal
