/*
 * Writes and reads the fixed-size trailer that ends a disk image and says where its property list
 * lies. Writing appends the list and then a trailer holding the file's former size as the offset.
 * Reading goes the other way: it loads the last bytes, checks the magic, bounds the offset and
 * length against the file size, and only then reads the block.
 */
#include "foundation/diskimage/disk_image_trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/scoped_fd.h"

namespace velna::diskimage {
namespace {

uint64_t ReadBigEndian(const unsigned char* bytes) {
  uint64_t value = 0;
  // Each step moves the earlier bytes up by eight bits, so a final 03 e8 gives 3 * 256 + 232 =
  // 1000.
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void WriteBigEndian(uint64_t value, char* bytes) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

bool ReadFully(int fd, char* buffer, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t wrote = write(fd, data + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    // Treating zero as a failure keeps the loop from spinning without progress.
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Without the unsigned casts, bytes from 0x80 up could be sign-extended and spoil the
    // neighbouring bits.
    uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left. "ab" gives the indexes 24, 22 and 8, so "YWI" and one '='.
  if (i < data.size()) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

TrailerStatus ReadTrailerData(const std::string& path, std::string& out, uint64_t maxLength) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0) return TrailerStatus::kUnreadable;
  if (!S_ISREG(info.st_mode)) return TrailerStatus::kUnreadable;
  uint64_t size = static_cast<uint64_t>(info.st_size);
  // Must come before the subtractions below, which would wrap for a smaller file.
  if (size < kTrailerSize) return TrailerStatus::kNoTrailer;
  unsigned char trailer[kTrailerSize];
  if (!ReadFully(fd.get(), reinterpret_cast<char*>(trailer), kTrailerSize,
                 size - kTrailerSize)) {
    return TrailerStatus::kUnreadable;
  }
  if (std::memcmp(trailer, kTrailerMagic, 4) != 0) return TrailerStatus::kNoTrailer;
  uint64_t offset = ReadBigEndian(trailer + kXmlOffsetField);
  uint64_t length = ReadBigEndian(trailer + kXmlLengthField);
  uint64_t end = size - kTrailerSize;
  // Written without additions that could wrap: offset <= end, length <= end - offset.
  if (offset > end || length > end - offset) return TrailerStatus::kOutOfBounds;
  // Checked before the allocation, so the limit also bounds the memory used.
  if (length > maxLength) return TrailerStatus::kTooLarge;
  std::string block(length, '\0');
  if (!ReadFully(fd.get(), block.data(), length, offset)) return TrailerStatus::kUnreadable;
  // Without a NUL, find returns npos and the whole block is kept.
  out = block.substr(0, block.find('\0'));
  return TrailerStatus::kOk;
}

std::string MakeTrailer(uint64_t offset, uint64_t length) {
  std::string trailer(kTrailerSize, '\0');
  std::memcpy(trailer.data(), kTrailerMagic, 4);
  trailer[7] = 4;   // version 4 (bytes 4-7)
  // The field is big-endian, so 2 in its second-lowest byte means 2 * 256 = 512.
  trailer[10] = 2;  // header size 512 (bytes 8-11)
  WriteBigEndian(offset, trailer.data() + kXmlOffsetField);
  WriteBigEndian(length, trailer.data() + kXmlLengthField);
  return trailer;
}

bool AppendTrailerData(const std::string& path, const std::string& xml, std::string& error) {
  // O_APPEND sends the writes to the end of the file, and O_NOFOLLOW refuses a symbolic link as
  // the last path component.
  velna::ScopedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "cannot open " + path + " for appending";
    return false;
  }
  // The list starts where the file ends now, so nothing else may append between this and the
  // write.
  uint64_t offset = static_cast<uint64_t>(info.st_size);
  std::string tail = xml + MakeTrailer(offset, xml.size());
  // The fsync puts the data on disk before the builder renames the file.
  if (!WriteFully(fd.get(), tail.data(), tail.size()) || fsync(fd.get()) != 0) {
    error = "cannot write to " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Base64 has no characters that are special in XML, so arbitrary bytes need no escaping.
std::string PackageDataPlist(const std::string& packageData) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n\t<key>PackageData</key>\n\t<string>" +
         Base64(packageData) + "</string>\n</dict>\n</plist>\n";
}

}  // namespace velna::diskimage
