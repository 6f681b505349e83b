#pragma once

#include <cstdint>

namespace velna::PackageDownloadManager::internal {

// The fixed part of a ZIP local file header.
inline constexpr uint64_t kLocalHeaderSize = 30;
// General-purpose flag: sizes and CRC follow the data in a descriptor.
inline constexpr uint16_t kDataDescriptorFlag = 0x0008;
// The largest data descriptor: signature, CRC and two 64-bit sizes.
inline constexpr uint64_t kMaxDataDescriptorSize = 24;

struct LocalHeaderInfo {
  uint16_t flags = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;
};

// Reads the local header at `offset` of the archive open at `fd` (pread, so
// a file still being written is read as it is now). False on a short read
// or a wrong signature.
[[nodiscard]] bool ReadLocalHeader(int fd, uint64_t offset, LocalHeaderInfo& out);

// One past the last byte that belongs to the entry whose local header is at
// `offset`: the header with the name and the extra field it really has (the
// local extra field often differs from the central directory's), the
// compressed data and, when the flags say so, the data descriptor. The
// descriptor's size is taken at its largest; as entries lie before the
// central directory, the end is capped at `centralDirectoryOffset` unless
// the data itself reaches further. Saturates instead of wrapping.
uint64_t EntryEnd(uint64_t offset, const LocalHeaderInfo& header, uint64_t compressedSize,
                  uint64_t centralDirectoryOffset);

}  // namespace velna::PackageDownloadManager::internal
