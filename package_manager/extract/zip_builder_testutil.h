#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velna::PackageDownloadManager::testing {

// One entry of a crafted archive.
struct ZipEntrySpec {
  std::string name;
  std::string data;         // the entry's content
  uint32_t mode = 0100644;  // Unix mode (type and permission bits); 0 writes none
  bool deflate = true;
  bool dataDescriptor = false;            // sizes and CRC after the data (flag bit 3)
  bool zip64 = false;                     // sizes in a ZIP64 field
  std::optional<uint32_t> crc;            // recorded CRC instead of the real one
  std::optional<uint64_t> declaredSize;   // recorded size instead of the real one
  std::optional<std::string> compressed;  // stored bytes instead of compressing `data`
};

// Writes ZIP archives byte by byte, so tests can make the archives real
// tools would refuse to write (traversal names, lying sizes, bad CRCs).
class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntrySpec entry);
  ZipBuilder& file(const std::string& name, const std::string& data, uint32_t mode = 0644);
  ZipBuilder& folder(const std::string& name, uint32_t mode = 0755);
  ZipBuilder& link(const std::string& name, const std::string& target);
  // Bytes written in front of the archive (a self-extractor's stub).
  ZipBuilder& prefix(const std::string& bytes);

  std::string build() const;
  // Writes the archive to `path` and returns the path.
  std::string writeTo(const std::string& path) const;

  // Offset of the central directory in the last build().
  uint64_t centralDirOffset() const { return centralOffset_; }
  // File offsets of the local headers in the last build().
  const std::vector<uint64_t>& localOffsets() const { return localOffsets_; }

 private:
  std::vector<ZipEntrySpec> entries_;
  std::string prefix_;
  mutable uint64_t centralOffset_ = 0;
  mutable std::vector<uint64_t> localOffsets_;
};

// Raw deflate of `data`.
std::string RawDeflate(const std::string& data);
uint32_t Crc32(const std::string& data);

// An AppleDouble companion carrying Finder information and the given
// extended attributes, as macOS writes it.
std::string MakeAppleDouble(const std::vector<std::pair<std::string, std::string>>& attributes);

// One entry of an AppleDouble header: its id (2 the resource fork, 9 the
// Finder information), where its bytes begin and how many there are.
struct AppleDoubleEntry {
  uint32_t id;
  uint32_t offset;
  uint32_t length;
};

// An AppleDouble companion of the header alone with `entries` (whatever
// they claim), padded with "r" to `size` bytes.
std::string MakeAppleDoubleHeader(const std::vector<AppleDoubleEntry>& entries, size_t size);

// A companion whose header declares 65,535 resource forks, each spanning the
// whole companion: 786 kB that a reader copying each entry would copy once
// per entry (51.5 GB).
std::string MakeAmplifyingAppleDouble();

}  // namespace velna::PackageDownloadManager::testing
