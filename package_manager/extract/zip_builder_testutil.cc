/*
 * Builds ZIP archives and AppleDouble companions in memory as byte strings, little-endian for the
 * first and big-endian for the second. ZipBuilder gathers entries in call order; build() writes
 * the prefix, then local headers with their data, while a second string collects the central
 * directory that is appended before the end record. The offsets it notes on the way describe the
 * latest build, so they are read after it. MakeAppleDouble writes zeros where a position is not
 * yet known and patches them once the layout is fixed.
 */
#include "package_manager/extract/zip_builder_testutil.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace velna::PackageDownloadManager::testing {
namespace {

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
void PutBe16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void PutBe32(std::string& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}
// Overwrites four bytes that must already be there, so the length and later positions stay
// unchanged.
void SetBe32(std::string& out, size_t at, uint32_t v) {
  std::string bytes;
  PutBe32(bytes, v);
  out.replace(at, 4, bytes);
}

}  // namespace

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits make zlib emit raw deflate without its own header and trailer, which is
  // the form ZIP method 8 holds.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives an upper limit, so one Z_FINISH call has room for the whole stream; the
  // string is then cut to the bytes produced.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipBuilder& ZipBuilder::add(ZipEntrySpec entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data, uint32_t mode) {
  ZipEntrySpec entry;
  entry.name = name;
  entry.data = data;
  entry.mode = mode ? 0100000 | mode : 0;  // 0: no Unix mode, as DOS tools write
  return add(std::move(entry));
}

ZipBuilder& ZipBuilder::folder(const std::string& name, uint32_t mode) {
  ZipEntrySpec entry;
  entry.name = name;
  entry.mode = 0040000 | mode;
  // Stored, because deflating empty data would still yield a few bytes. The name is written as
  // given, with no slash added.
  entry.deflate = false;
  return add(std::move(entry));
}

// The target path is the content of the entry; the link type in the mode marks it as a link.
ZipBuilder& ZipBuilder::link(const std::string& name, const std::string& target) {
  ZipEntrySpec entry;
  entry.name = name;
  entry.data = target;
  entry.mode = 0120777;
  entry.deflate = false;
  return add(std::move(entry));
}

ZipBuilder& ZipBuilder::prefix(const std::string& bytes) {
  prefix_ = bytes;
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out = prefix_;
  std::string central;
  // Cleared so that a repeated build does not append to the offsets of the previous one.
  localOffsets_.clear();
  for (const ZipEntrySpec& e : entries_) {
    const std::string stored = e.compressed ? *e.compressed
                               : e.deflate  ? RawDeflate(e.data)
                                            : e.data;
    const uint32_t crc = e.crc ? *e.crc : Crc32(e.data);
    // The uncompressed size can be made to lie; the compressed size below is that of the bytes
    // really written.
    const uint64_t usize = e.declaredSize ? *e.declaredSize : e.data.size();
    const uint64_t csize = stored.size();
    // Follows `deflate` even when `compressed` supplies the bytes, so the caller has to set the
    // two together.
    const uint16_t method = e.deflate ? 8 : 0;
    // Bit 11 (0x800) declares the name to be UTF-8.
    const uint16_t flag = (e.dataDescriptor ? 8 : 0) | 0x800;
    // Counted from the start of the output, prefix included, while the central directory records
    // it without the prefix: after a 100-byte prefix the first entry lies at 100 and is recorded
    // as 0.
    const uint64_t localOffset = out.size();
    localOffsets_.push_back(localOffset);
    std::string zip64Extra;
    if (e.zip64) {
      Put16(zip64Extra, 1);
      Put16(zip64Extra, 16);
      // The ZIP64 field takes the uncompressed size first, the reverse of the order in the headers
      // and the data descriptor.
      Put64(zip64Extra, usize);
      Put64(zip64Extra, csize);
    }
    // Local header.
    Put32(out, 0x04034b50);
    Put16(out, e.zip64 ? 45 : 20);
    Put16(out, flag);
    Put16(out, method);
    Put32(out, 0x5A210000);  // a DOS date in 2025
    Put32(out, e.dataDescriptor ? 0 : crc);
    // 0xFFFFFFFF sends the reader to the ZIP64 field for the real size.
    Put32(out, e.dataDescriptor ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(csize));
    Put32(out, e.dataDescriptor ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(zip64Extra.size()));
    out += e.name;
    out += zip64Extra;
    out += stored;
    if (e.dataDescriptor) {
      Put32(out, 0x08074b50);
      Put32(out, crc);
      if (e.zip64) {
        Put64(out, csize);
        Put64(out, usize);
      } else {
        Put32(out, static_cast<uint32_t>(csize));
        Put32(out, static_cast<uint32_t>(usize));
      }
    }
    // Central header.
    const uint64_t recordedOffset = localOffset - prefix_.size();
    Put32(central, 0x02014b50);
    // A high byte of 3 names Unix as the host, which tells readers that the upper half of the
    // external attributes holds a mode.
    Put16(central, e.mode ? (3 << 8) | 30 : 20);
    Put16(central, e.zip64 ? 45 : 20);
    Put16(central, flag);
    Put16(central, method);
    Put32(central, 0x5A210000);
    Put32(central, crc);
    Put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(csize));
    Put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, static_cast<uint32_t>(zip64Extra.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    const bool isFolder = (e.mode & 0170000) == 0040000;
    // The low half carries the DOS folder bit: a folder of mode 0040755 (0x41ED) gives 0x41ED0010.
    Put32(central, (e.mode << 16) | (isFolder ? 0x10 : 0));
    Put32(central, static_cast<uint32_t>(recordedOffset));
    central += e.name;
    central += zip64Extra;
  }
  centralOffset_ = out.size();
  const uint64_t recordedCentral = centralOffset_ - prefix_.size();
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries_.size()));
  Put16(out, static_cast<uint32_t>(entries_.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, static_cast<uint32_t>(recordedCentral));
  Put16(out, 0);
  return out;
}

// Runs build(), so the offset getters describe the written archive afterwards.
std::string ZipBuilder::writeTo(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = build();
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string MakeAppleDouble(
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  // Header, two entries (Finder information with the attribute block, and an
  // empty resource fork), as macOS lays it out.
  std::string out;
  PutBe32(out, 0x00051607);
  PutBe32(out, 0x00020000);
  out.append(16, '\0');
  PutBe16(out, 2);
  const size_t finderEntry = out.size();
  PutBe32(out, 9);
  // The header takes 26 bytes and its two entries 12 each, so the Finder information begins at 50.
  PutBe32(out, 50);
  PutBe32(out, 0);  // length, set below
  const size_t forkEntry = out.size();
  PutBe32(out, 2);
  PutBe32(out, 0);  // offset, set below
  PutBe32(out, 0);
  std::string finder = "TEXTttxt";
  finder.append(24, '\0');
  out += finder;
  // Pads 82 to 84, so the attribute header starts on a multiple of four.
  out.append(2, '\0');
  // Attribute header.
  const size_t headerAt = out.size();
  PutBe32(out, 0x41545452);
  PutBe32(out, 0);
  PutBe32(out, 0);  // total size, set below
  PutBe32(out, 0);  // data start, set below
  PutBe32(out, 0);  // data length, set below
  out.append(12, '\0');
  PutBe16(out, 0);
  PutBe16(out, static_cast<uint32_t>(attributes.size()));
  std::vector<size_t> offsetFields;
  for (const auto& attribute : attributes) {
    offsetFields.push_back(out.size());
    PutBe32(out, 0);
    PutBe32(out, static_cast<uint32_t>(attribute.second.size()));
    PutBe16(out, 0);
    // The length counts the closing NUL and has one byte, so a name may have at most 254
    // characters.
    out += static_cast<char>(attribute.first.size() + 1);
    out += attribute.first;
    out += '\0';
    while (out.size() % 4) out += '\0';
  }
  const size_t dataStart = out.size();
  for (size_t i = 0; i < attributes.size(); ++i) {
    // Value offsets count from the start of the companion, not from the data area. One attribute
    // "user.a" with value "xy" has its record at 120, padded from 138 to 140, and its value at
    // 140.
    SetBe32(out, offsetFields[i], static_cast<uint32_t>(out.size()));
    out += attributes[i].second;
  }
  SetBe32(out, headerAt + 8, static_cast<uint32_t>(out.size()));
  SetBe32(out, headerAt + 12, static_cast<uint32_t>(dataStart));
  SetBe32(out, headerAt + 16, static_cast<uint32_t>(out.size() - dataStart));
  // The Finder entry spans the attributes too: in the 142-byte example its length is 92. The empty
  // fork is placed at the very end.
  SetBe32(out, finderEntry + 8, static_cast<uint32_t>(out.size() - 50));
  SetBe32(out, forkEntry + 4, static_cast<uint32_t>(out.size()));
  (void)headerAt;
  return out;
}

std::string MakeAppleDoubleHeader(const std::vector<AppleDoubleEntry>& entries, size_t size) {
  std::string out;
  PutBe32(out, 0x00051607);
  PutBe32(out, 0x00020000);
  out.append(16, '\0');
  PutBe16(out, static_cast<uint32_t>(entries.size()));
  for (const AppleDoubleEntry& entry : entries) {
    PutBe32(out, entry.id);
    PutBe32(out, entry.offset);
    PutBe32(out, entry.length);
  }
  // Only pads: a header already longer than `size` is kept whole.
  if (out.size() < size) out.resize(size, 'r');
  return out;
}

std::string MakeAmplifyingAppleDouble() {
  constexpr uint32_t kEntries = 65535;
  // 26 + 65,535 * 12 = 786,446 bytes, exactly the header, so no padding is added. 65,535 is the
  // largest count the 16-bit field can hold.
  constexpr uint32_t kSize = 26 + kEntries * 12;
  return MakeAppleDoubleHeader(std::vector<AppleDoubleEntry>(kEntries, {2, 0, kSize}), kSize);
}

}  // namespace velna::PackageDownloadManager::testing
