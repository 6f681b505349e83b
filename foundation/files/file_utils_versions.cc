// Versions of libraries (Mach-O and ELF "__info_plist" sections) and of
// application bundles.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/files/internal/property_list.h"
#include "foundation/files/regular_file.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

using file_utils_internal::LookUpPlistString;
using file_utils_internal::PlistLookup;

constexpr char kComponent[] = "FileUtils";
// The key looked up in libraries. getApplicationVersion reads a different one, so a bundle holding
// just this key has no application version.
constexpr char kVersionKey[] = "CFBundleVersion";

// The magic values are compared with the first four bytes read as little-endian. A thin image in
// that order matches directly; a universal header is normally big-endian, so its bytes CA FE BA BE
// read as kFatCigam.
constexpr uint32_t kMachMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatCigam = 0xBEBAFECA;
constexpr uint32_t kSegment32 = 0x1;
constexpr uint32_t kSegment64 = 0x19;
// More slices than this is no universal file.
constexpr uint32_t kMaxSlices = 64;

// A read-only view of a byte range; every read is bounds-checked.
struct Bytes {
  // Not owned: the view is valid only as long as the mapping or buffer behind it.
  const unsigned char* data = nullptr;
  uint64_t size = 0;

  bool Has(uint64_t offset, uint64_t length) const {
    // Written with a subtraction because offset + length could wrap. With size 100, offset 40 and
    // length 2^64 - 8 the sum would be 32 and seem to fit, while the length is plainly more than
    // the 60 bytes left.
    return offset <= size && length <= size - offset;
  }
  // Makes no check itself; the caller must have confirmed the range with Has. Reading single bytes
  // works at any alignment and on any host, and the casts come before the shifts so that a high
  // byte does not overflow a signed int.
  uint32_t Le32(uint64_t offset) const {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 |
           static_cast<uint32_t>(data[offset + 3]) << 24;
  }
  uint64_t Le64(uint64_t offset) const {
    return static_cast<uint64_t>(Le32(offset)) | static_cast<uint64_t>(Le32(offset + 4)) << 32;
  }
  uint32_t Be32(uint64_t offset) const {
    return static_cast<uint32_t>(data[offset]) << 24 |
           static_cast<uint32_t>(data[offset + 1]) << 16 |
           static_cast<uint32_t>(data[offset + 2]) << 8 |
           static_cast<uint32_t>(data[offset + 3]);
  }
  std::string Name(uint64_t offset) const {  // a 16-byte, NUL-padded name
    const char* text = reinterpret_cast<const char*>(data + offset);
    // A name that fills all 16 bytes has no NUL, so the length must be limited here.
    return std::string(text, strnlen(text, 16));
  }
};

// The whole file, mapped read-only.
class MappedFile {
 public:
  // Logs the failure and returns false when the file cannot be opened,
  // measured or mapped.
  bool Open(const std::string& path, void* logger) {
    // Only a regular file is opened; a FIFO in its place never blocks.
    velna::ScopedFd fd = velna::OpenRegularFile(path, 0);
    if (!fd.valid()) {
      UtilLogTo(logger, 50, kComponent,
                "Error Failed open the dylib %s while getting its version", path.c_str());
      return false;
    }
    struct stat info {};
    // Measures the open descriptor and not the path, so the size belongs to the very file that
    // gets mapped.
    if (fstat(fd.get(), &info) != 0) {
      UtilLogTo(logger, 50, kComponent,
                "Error Failed to fstat file '%s' while getting its version", path.c_str());
      return false;
    }
    // mmap rejects a length of zero, so an empty file goes straight to the same failure as a
    // refused mapping.
    void* address = info.st_size > 0 && S_ISREG(info.st_mode)
                        ? mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ,
                               MAP_PRIVATE, fd.get(), 0)
                        : MAP_FAILED;
    if (address == MAP_FAILED) {
      UtilLogTo(logger, 50, kComponent,
                "Error Failed map the dylib %s while getting its version", path.c_str());
      return false;
    }
    // Set only after the mapping succeeded; the destructor takes a non-null pointer as the sign
    // that there is something to unmap. The mapping outlives the descriptor, which is closed on
    // return.
    bytes_.data = static_cast<const unsigned char*>(address);
    bytes_.size = static_cast<uint64_t>(info.st_size);
    return true;
  }
  ~MappedFile() {
    if (bytes_.data) munmap(const_cast<unsigned char*>(bytes_.data), bytes_.size);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// kContinue means that nothing was decided and the search may go on elsewhere. kFailed ends it:
// the section was found, but its version cannot be had.
enum class Search { kContinue, kFound, kFailed };

// Reads the property list at `section` and takes its version text.
Search FromPlist(const Bytes& section, std::string& text) {
  PlistLookup result = LookUpPlistString(reinterpret_cast<const char*>(section.data),
                                         section.size, kVersionKey, text);
  if (result == PlistLookup::kFound) return Search::kFound;
  // A dictionary without the text ends the search; anything else is passed.
  return result == PlistLookup::kNoString ? Search::kFailed : Search::kContinue;
}

// Walks the load commands of one Mach-O image held in `image` for the
// "__info_plist" section of the "__TEXT" segment.
Search SearchMachO(const Bytes& image, bool is64, bool verbose, void* logger,
                   std::string& text) {
  // The two layouts differ only in sizes and offsets: the image header, the segment command up to
  // its first section record, and each section record. The 64-bit forms are larger.
  const uint64_t headerSize = is64 ? 32 : 28;
  if (!image.Has(0, headerSize)) return Search::kContinue;
  const uint32_t count = image.Le32(16);
  const uint32_t segmentCode = is64 ? kSegment64 : kSegment32;
  const uint64_t sectionsStart = is64 ? 72 : 56;
  const uint64_t sectionSize = is64 ? 80 : 68;
  uint64_t offset = headerSize;
  // The count comes from the file, so the walk also stops when no full command header is left. A
  // huge count in a short file therefore ends at the end of the image.
  for (uint32_t seen = 0; seen < count && image.Has(offset, 8); ++seen) {
    const uint32_t code = image.Le32(offset);
    const uint32_t size = image.Le32(offset + 4);
    if (verbose) UtilLogTo(logger, 30, kComponent, "Type of load command 0x%x", code);
    // Code and size take 8 bytes, so a smaller size is damage; a size of 0 would read the same
    // command again and again. The second test keeps the whole command inside the image, which
    // later reads rely on.
    if (size < 8 || !image.Has(offset, size)) break;
    if (code == segmentCode && size >= sectionsStart) {
      const std::string segment = image.Name(offset + 8);
      const uint32_t sections = image.Le32(offset + (is64 ? 64 : 48));
      if (verbose) {
        UtilLogTo(logger, 30, kComponent, "Segment loaded: %s and it contains sections: %d",
                  segment.c_str(), static_cast<int>(sections));
      }
      if (segment == "__TEXT") {
        for (uint64_t i = 0; i < sections; ++i) {
          const uint64_t record = sectionsStart + i * sectionSize;
          // Records must lie within their command, which is already known to lie within the image,
          // so the reads below need no further check. In 64-bit layout the second record covers
          // bytes 152 to 232 of the command.
          if (record + sectionSize > size) break;
          const uint64_t at = offset + record;
          if (image.Name(at) != "__info_plist") continue;
          // The length field is 8 bytes wide in the 64-bit record and 4 in the other, which also
          // shifts the file offset behind it.
          const uint64_t length = is64 ? image.Le64(at + 40) : image.Le32(at + 36);
          const uint64_t fileOffset = image.Le32(at + (is64 ? 48 : 40));
          // The offset counts from the start of the image, not of the file. In a universal file it
          // is therefore applied to the slice.
          if (!image.Has(fileOffset, length)) return Search::kFailed;
          Search result = FromPlist(Bytes{image.data + fileOffset, length}, text);
          if (result != Search::kContinue) return result;
          // Leaves only the section loop; the walk goes on with the next load command when the
          // content was not a usable property list.
          break;
        }
      }
    }
    offset += size;
  }
  return Search::kContinue;
}

// The "__info_plist" section of a little-endian ELF file (32 or 64 bit).
template <typename Ehdr, typename Shdr>
Search SearchElf(const Bytes& file, std::string& text) {
  Ehdr header;
  if (!file.Has(0, sizeof header)) return Search::kContinue;
  // Copied out because the mapped bytes need not be aligned for the header type; section headers
  // are copied for the same reason.
  std::memcpy(&header, file.data, sizeof header);
  // Everything sectionAt relies on is settled here: entries have the size of Shdr, the name
  // table's index is in range, and the whole table lies in the file. The count is widened first so
  // that the product is formed in 64 bits.
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum ||
      !file.Has(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Shdr))) {
    return Search::kContinue;
  }
  auto sectionAt = [&](uint64_t index) {
    Shdr section;
    std::memcpy(&section, file.data + header.e_shoff + index * sizeof(Shdr), sizeof section);
    return section;
  };
  const Shdr names = sectionAt(header.e_shstrndx);
  if (!file.Has(names.sh_offset, names.sh_size)) return Search::kContinue;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    const Shdr section = sectionAt(i);
    // sh_name is an offset into the name table and must fall inside it, or the subtraction for
    // room would wrap.
    if (section.sh_name >= names.sh_size) continue;
    const char* name =
        reinterpret_cast<const char*>(file.data + names.sh_offset + section.sh_name);
    const size_t room = static_cast<size_t>(names.sh_size - section.sh_name);
    // The length test comes first: a name without a NUL before the table's end would let strcmp
    // run past it.
    if (strnlen(name, room) == room || std::strcmp(name, "__info_plist") != 0) continue;
    // A section of type SHT_NOBITS takes up no bytes in the file, so its offset leads to no
    // content.
    if (section.sh_type == SHT_NOBITS || !file.Has(section.sh_offset, section.sh_size)) {
      return Search::kFailed;
    }
    // The first section of this name decides; later ones are not looked at.
    return FromPlist(Bytes{file.data + section.sh_offset, section.sh_size}, text);
  }
  return Search::kContinue;
}

Search SearchElfFile(const Bytes& file, std::string& text) {
  // The structures are copied as they lie in the file with no swapping of bytes, so files in
  // big-endian order are passed over.
  if (!file.Has(0, EI_NIDENT) || file.data[EI_DATA] != ELFDATA2LSB) return Search::kContinue;
  if (file.data[EI_CLASS] == ELFCLASS64) return SearchElf<Elf64_Ehdr, Elf64_Shdr>(file, text);
  if (file.data[EI_CLASS] == ELFCLASS32) return SearchElf<Elf32_Ehdr, Elf32_Shdr>(file, text);
  return Search::kContinue;
}

bool Finish(bool found, const std::string& text, const std::string& path,
            StringUtils::PackageVersion& version, void* logger) {
  if (found) {
    StringUtils::GetPackageVersionFromPackageVersionString(text, version);
    UtilLogTo(logger, 30, kComponent, "Version for the dylib %s successfully obtained",
              path.c_str());
    return true;
  }
  UtilLogTo(logger, 50, kComponent, "Error Failed to get the dylib %s  version", path.c_str());
  return false;
}

}  // namespace

bool FileUtils::GetDynamicLibraryVersion(const std::string& path,
                                         StringUtils::PackageVersion& version, void* logger) {
  // Declared outside the block because the text must outlive the mapping it was read from.
  std::string text;
  Search result = Search::kContinue;
  bool universal = false;
  {
    MappedFile file;
    if (!file.Open(path, logger)) return false;
    const Bytes& bytes = file.bytes();
    // A file of fewer than four bytes gets magic 0, which matches no format and ends as a failure
    // in Finish.
    const uint32_t magic = bytes.Has(0, 4) ? bytes.Le32(0) : 0;
    // Both byte orders of the universal header are accepted; which one it is gets worked out again
    // by the universal reader.
    if (magic == kFatMagic || magic == kFatCigam) {
      universal = true;
    } else if (magic == kMachMagic32 || magic == kMachMagic64) {
      result = SearchMachO(bytes, magic == kMachMagic64, false, logger, text);
    } else if (bytes.Has(0, SELFMAG) && std::memcmp(bytes.data, ELFMAG, SELFMAG) == 0) {
      result = SearchElfFile(bytes, text);
    }
  }  // the mapping is released before the universal reader maps the file again
  if (universal) {
    UtilLogTo(logger, 30, kComponent,
              "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion "
              "method");
    return GetUniversalDynamicLibraryVersion(path, version, logger);
  }
  return Finish(result == Search::kFound, text, path, version, logger);
}

bool FileUtils::GetUniversalDynamicLibraryVersion(const std::string& path,
                                                  StringUtils::PackageVersion& version,
                                                  void* logger) {
  MappedFile file;
  if (!file.Open(path, logger)) return false;
  const Bytes& bytes = file.bytes();
  std::string text;
  Search result = Search::kContinue;
  if (bytes.Has(0, 8)) {
    // The header is big-endian; a header written in little-endian order
    // reads as the swapped magic.
    const bool bigEndian = bytes.Be32(0) == kFatMagic;
    auto field = [&](uint64_t offset) {
      return bigEndian ? bytes.Be32(offset) : bytes.Le32(offset);
    };
    const uint32_t slices = field(4);
    // Stops at the first slice that gives a decision, failure included. The limit keeps a false
    // count from causing a long loop.
    for (uint32_t i = 0; i < slices && i < kMaxSlices && result == Search::kContinue; ++i) {
      // The slice records follow the 8-byte header and take 20 bytes each, so the second starts at
      // 28. Of each record only the offset, at 8, and the size, at 12, are used.
      const uint64_t record = 8 + uint64_t{i} * 20;
      if (!bytes.Has(record, 20)) break;
      const uint64_t offset = field(record + 8);
      const uint64_t size = field(record + 12);
      // A slice that starts beyond the file is skipped and not treated as an error, so a later one
      // can still supply the version.
      if (!bytes.Has(offset, 4)) continue;
      // A slice that claims more than the file holds is cut at its end.
      const uint64_t available = bytes.size - offset;
      const Bytes slice{bytes.data + offset, size < available ? size : available};
      const uint32_t magic = slice.Has(0, 4) ? slice.Le32(0) : 0;
      // Images are recognised in little-endian order only. Other content is logged and passed
      // over, leaving the result undecided.
      if (magic != kMachMagic64 && magic != kMachMagic32) {
        UtilLogTo(logger, 50, kComponent, "magic value of dylib not matched %x", magic);
        continue;
      }
      result = SearchMachO(slice, magic == kMachMagic64, true, logger, text);
    }
  }
  return Finish(result == Search::kFound, text, path, version, logger);
}

bool FileUtils::getApplicationVersion(std::string appPath, std::string& version) {
  std::string plist = appPath;
  // An empty appPath is refused by AppendPath; without that the lookup would go to a path under
  // the root.
  if (!AppendPath(plist, "/Contents/Info.plist")) return false;
  bool isDirectory = false;
  unsigned long long size = 0;
  // The size is checked before the content is read into memory: more than 16 MiB, that is 16777216
  // bytes, is refused. A folder of that name is refused as well.
  if (!PathExists(plist, isDirectory) || isDirectory || !GetFileSize(plist, size) ||
      size > 16u * 1024 * 1024) {
    return false;
  }
  std::string content;
  if (!file_utils_internal::ReadAll(plist, content)) return false;
  std::string text;
  if (LookUpPlistString(content.data(), content.size(), "CFBundleShortVersionString", text) !=
      PlistLookup::kFound) {
    return false;
  }
  // Assigned last, so every failure above leaves the caller's value as it was.
  version = text;
  return true;
}

}  // namespace VORERaruz
