/*
 * Reads the entry list of a ZIP archive from an open file descriptor, starting at the end of the
 * file. ReadCentralDirectory finds the end record in the tail, lets a ZIP64 end record replace its
 * values, loads the directory in one read and walks its headers. The directory's position, size
 * and entry count are checked before memory is allocated from them, so that order must stay. The
 * reads use pread and leave the descriptor's file position alone.
 */
#include "package_manager/extract/internal/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velna::PackageDownloadManager::zip_internal {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kSignatureRecord = 0x05054b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kMaxComment = 0xFFFF;
// The directory is read into memory in one piece; a larger one is refused.
constexpr uint64_t kMaxCentralDirSize = uint64_t{1} << 30;

// ZIP numbers are little-endian. Building them byte by byte works on any host and at unaligned
// addresses: the bytes 50 4b 05 06 give 0x06054b50, the end record's signature.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// Succeeds only when all `size` bytes were read. Short reads continue where they stopped and
// interrupted ones are repeated, while reaching the end of the file counts as failure.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns false so that callers can report and leave in one statement; `error` may be null.
bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// Applies the ZIP64 extended-information field of a central header: each
// value is present only when its 32-bit field is all ones.
bool ApplyZip64Extra(const unsigned char* extra, size_t length, CentralEntry* entry,
                     bool needUncompressed, bool needCompressed, bool needOffset) {
  size_t pos = 0;
  while (pos + 4 <= length) {
    uint16_t id = Get16(extra + pos);
    uint16_t size = Get16(extra + pos + 2);
    // A field that claims more bytes than remain ends the search, and the final return then fails
    // if a value was still needed.
    if (pos + 4 + size > length) break;
    if (id == 0x0001) {
      const unsigned char* field = extra + pos + 4;
      size_t used = 0;
      // The values are packed in a fixed order with no gaps for absent ones, so `used` advances
      // only for those taken. With just the compressed size and the offset needed, they sit at
      // bytes 0 and 8, and the field must hold at least 16 bytes.
      auto take = [&](uint64_t* value) {
        if (used + 8 > size) return false;
        *value = Get64(field + used);
        used += 8;
        return true;
      };
      if (needUncompressed && !take(&entry->uncompressedSize)) return false;
      if (needCompressed && !take(&entry->compressedSize)) return false;
      if (needOffset && !take(&entry->localHeaderOffset)) return false;
      return true;
    }
    pos += 4 + size;
  }
  return !(needUncompressed || needCompressed || needOffset);
}

}  // namespace

// `out` is cleared first and filled along the way, so after a false return it may hold part of the
// directory and must not be used as a result.
bool ReadCentralDirectory(int fd, CentralDirectory* out, std::string* error) {
  *out = CentralDirectory{};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(error, "cannot stat the archive");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  out->fileSize = fileSize;
  // This also keeps `tailSize - kEndSize` below from wrapping around, since the tail is then at
  // least 22 bytes long.
  if (fileSize < kEndSize) return Fail(error, "file too small for a ZIP archive");

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment;
  // read that tail (and room for the ZIP64 locator in front) at once.
  const uint64_t tailSize =
      std::min<uint64_t>(fileSize, kEndSize + kMaxComment + kEnd64LocatorSize);
  const uint64_t tailStart = fileSize - tailSize;
  std::vector<unsigned char> tail(tailSize);
  if (!ReadAt(fd, tail.data(), tail.size(), tailStart))
    return Fail(error, "cannot read the archive end");

  int64_t endPos = -1;
  // Starts at the last place where a whole 22-byte record fits and goes backwards, so the
  // signature nearest the end of the file wins. For a 100-byte file the search begins at 78.
  for (int64_t i = static_cast<int64_t>(tailSize - kEndSize); i >= 0; --i) {
    if (Get32(&tail[i]) == kEndSignature) {
      endPos = i;
      break;
    }
  }
  if (endPos < 0) return Fail(error, "no end-of-central-directory record");
  const unsigned char* end = &tail[endPos];
  uint64_t entryCount = Get16(end + 10);
  uint64_t cdSize = Get32(end + 12);
  uint64_t cdOffset = Get32(end + 16);
  uint64_t recordPos = tailStart + static_cast<uint64_t>(endPos);  // where the directory ends

  if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || Get16(end + 8) != Get16(end + 10)) {
    return Fail(error, "multi-disk archives are not supported");
  }

  // ZIP64: the locator right before the end record points to the ZIP64 end record.
  if (endPos >= static_cast<int64_t>(kEnd64LocatorSize) &&
      Get32(&tail[endPos - kEnd64LocatorSize]) == kEnd64LocatorSignature) {
    const unsigned char* locator = &tail[endPos - kEnd64LocatorSize];
    uint64_t end64Pos = Get64(locator + 8);
    unsigned char end64[kEnd64Size];
    if (end64Pos > fileSize - kEnd64Size || !ReadAt(fd, end64, sizeof end64, end64Pos) ||
        Get32(end64) != kEnd64Signature) {
      return Fail(error, "damaged ZIP64 end record");
    }
    // When the locator is present, these values replace the short ones whatever those held. The
    // directory then ends at the ZIP64 record, so `recordPos` has to move with them.
    entryCount = Get64(end64 + 32);
    cdSize = Get64(end64 + 40);
    cdOffset = Get64(end64 + 48);
    recordPos = end64Pos;
  }

  // The first test keeps the subtraction in the second from wrapping, and comparing this way
  // avoids a sum that could overflow. With `recordPos` 1000 and `cdOffset` 900, a size of 100
  // passes and 101 is refused.
  if (cdOffset > recordPos || cdSize > recordPos - cdOffset) {
    return Fail(error, "central directory outside the archive");
  }
  if (cdSize > kMaxCentralDirSize) return Fail(error, "central directory too large");
  // Bytes in front of the archive proper, counted as minizip counts them.
  const uint64_t before = recordPos - (cdOffset + cdSize);
  // The offset is stored as the archive records it, without `before`. If the record is at 1500,
  // the offset 900 and the size 100, `before` is 500 and the directory really starts at 1400.
  out->centralDirOffset = cdOffset;
  out->centralDirSize = cdSize;
  out->bytesBefore = before;
  // Every header takes at least 46 bytes, so a 460-byte directory holds at most 10 entries.
  // Without this bound, a false 64-bit count would go straight into reserve.
  if (entryCount > cdSize / kCentralHeaderSize)
    return Fail(error, "entry count larger than the directory");

  std::vector<unsigned char> cd(cdSize);
  if (cdSize > 0 && !ReadAt(fd, cd.data(), cd.size(), cdOffset + before)) {
    return Fail(error, "cannot read the central directory");
  }
  out->entries.reserve(entryCount);
  uint64_t pos = 0;
  for (uint64_t i = 0; i < entryCount; ++i) {
    // The length test has to come first, because Get32 reads four bytes at `pos`. The sum cannot
    // overflow, as `pos` never passes `cdSize`, which is at most 1 GiB.
    if (pos + kCentralHeaderSize > cdSize || Get32(&cd[pos]) != kCentralSignature) {
      return Fail(error, "damaged central directory header");
    }
    const unsigned char* h = &cd[pos];
    CentralEntry entry;
    entry.versionMadeBy = Get16(h + 4);
    entry.versionNeeded = Get16(h + 6);
    entry.flag = Get16(h + 8);
    entry.method = Get16(h + 10);
    entry.dosDate = Get32(h + 12);
    entry.crc = Get32(h + 16);
    entry.compressedSize = Get32(h + 20);
    entry.uncompressedSize = Get32(h + 24);
    entry.nameLength = Get16(h + 28);
    entry.extraLength = Get16(h + 30);
    entry.commentLength = Get16(h + 32);
    entry.internalAttributes = Get16(h + 36);
    entry.externalAttributes = Get32(h + 38);
    entry.localHeaderOffset = Get32(h + 42);
    // Counted like `centralDirOffset`, so `bytesBefore` must be added to get the position in the
    // file.
    entry.positionInCentralDir = cdOffset + pos;
    const uint64_t variable = entry.nameLength + entry.extraLength + entry.commentLength;
    // Name, extra field and comment follow the fixed part in that order. This check covers all
    // three and must stay ahead of the reads below.
    if (pos + kCentralHeaderSize + variable > cdSize)
      return Fail(error, "central header runs past the directory");
    const unsigned char* name = h + kCentralHeaderSize;
    entry.name.assign(reinterpret_cast<const char*>(name), entry.nameLength);
    // `name` keeps its full recorded length, including any NUL; the flag records that C string
    // functions would see a shorter name.
    entry.hasNul = std::memchr(name, 0, entry.nameLength) != nullptr;
    const unsigned char* extra = name + entry.nameLength;
    entry.comment.assign(reinterpret_cast<const char*>(extra + entry.extraLength),
                         entry.commentLength);
    // All three flags are set before ApplyZip64Extra runs, because it overwrites the fields they
    // are taken from.
    const bool needU = entry.uncompressedSize == 0xFFFFFFFFu;
    const bool needC = entry.compressedSize == 0xFFFFFFFFu;
    const bool needO = entry.localHeaderOffset == 0xFFFFFFFFu;
    if ((needU || needC || needO) &&
        !ApplyZip64Extra(extra, entry.extraLength, &entry, needU, needC, needO)) {
      return Fail(error, "damaged ZIP64 field");
    }
    // Both offsets leave out `before`, so they compare directly. The test follows the ZIP64 step
    // so that it sees the final offset and not the all-ones marker.
    if (entry.localHeaderOffset > cdOffset)
      return Fail(error, "local header after the central directory");
    out->entries.push_back(std::move(entry));
    pos += kCentralHeaderSize + variable;
  }
  // The headers fill the directory (a digital-signature record may follow):
  // a directory whose tail is not yet downloaded does not pass as complete.
  if (pos != cdSize && (cdSize - pos < 4 || Get32(&cd[pos]) != kSignatureRecord)) {
    // A remainder under 4 bytes cannot hold a signature and is refused unread. If one 46-byte
    // header leaves 100 bytes of a 146-byte directory, those bytes must begin with the signature
    // record.
    return Fail(error, "central directory size does not match its headers");
  }
  // An archive without entries also gets here: with size and count 0, the read and the loop are
  // skipped and `entries` stays empty.
  return true;
}

}  // namespace velna::PackageDownloadManager::zip_internal
