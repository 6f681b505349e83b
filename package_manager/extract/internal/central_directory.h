#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velna::PackageDownloadManager::zip_internal {

// One entry of a ZIP central directory, as recorded there (ZIP64 values
// already applied).
struct CentralEntry {
  std::string name;     // raw bytes of the name (may hold a NUL: see hasNul)
  std::string comment;  // raw bytes of the comment
  uint64_t versionMadeBy = 0;
  uint64_t versionNeeded = 0;
  uint64_t flag = 0;
  uint64_t method = 0;
  uint64_t dosDate = 0;
  uint64_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t internalAttributes = 0;
  uint64_t externalAttributes = 0;
  uint64_t localHeaderOffset = 0;     // as recorded (add bytesBefore for a file offset)
  uint64_t positionInCentralDir = 0;  // offset of this header, as minizip counts it
  uint64_t nameLength = 0;
  uint64_t extraLength = 0;
  uint64_t commentLength = 0;
  bool hasNul = false;  // the name holds a NUL byte
};

// The archive's directory, read from the end-of-central-directory record
// (and its ZIP64 form) and the central directory itself.
struct CentralDirectory {
  uint64_t centralDirOffset = 0;  // as recorded in the end record
  uint64_t centralDirSize = 0;
  uint64_t bytesBefore = 0;  // data in front of the archive (self-extractors)
  uint64_t fileSize = 0;
  std::vector<CentralEntry> entries;
};

// Reads the whole directory of the archive open on `fd` with pread. False
// (with a reason in `error`) when the end record cannot be found or any
// header is damaged or lies outside the file. Never reads past the file end.
[[nodiscard]] bool ReadCentralDirectory(int fd, CentralDirectory* out, std::string* error);

}  // namespace velna::PackageDownloadManager::zip_internal
