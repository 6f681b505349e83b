#include "package_manager/extract/internal/apple_double.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace velna::PackageDownloadManager::zip_internal {
namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr uint32_t kResourceForkId = 2;
constexpr uint32_t kFinderInfoId = 9;
constexpr size_t kHeaderSize = 26;
constexpr size_t kEntrySize = 12;
constexpr size_t kFinderInfoSize = 32;
// Finder information, 2 bytes of padding, then the attribute header.
constexpr size_t kAttrHeaderOffsetInFinderInfo = kFinderInfoSize + 2;
constexpr size_t kAttrHeaderSize = 36;
constexpr size_t kAttrEntryFixed = 11;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool Inside(uint64_t offset, uint64_t length, size_t size) {
  return offset <= size && length <= size - offset;
}

// True when no two of the ranges (offset, length) share a byte; empty ranges
// share none. Each byte of the data then goes into at most one value, so the
// values together never take more than the data itself.
bool Disjoint(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  uint64_t end = 0;
  for (const auto& [offset, length] : ranges) {
    if (length == 0) continue;
    if (offset < end) return false;
    end = offset + length;
  }
  return true;
}

// The extended attributes that follow the Finder information when macOS
// wrote the companion.
bool ParseAttributes(const unsigned char* base, size_t size, size_t headerOffset,
                     ExtendedAttributes* out) {
  if (!Inside(headerOffset, kAttrHeaderSize, size)) return false;
  const unsigned char* header = base + headerOffset;
  if (Be32(header) != kAttrMagic) return true;  // Finder information only
  const uint16_t count = Be16(header + 34);
  size_t pos = headerOffset + kAttrHeaderSize;
  const size_t first = out->size();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint16_t i = 0; i < count; ++i) {
    if (!Inside(pos, kAttrEntryFixed, size)) return false;
    const unsigned char* entry = base + pos;
    const uint32_t offset = Be32(entry);
    const uint32_t length = Be32(entry + 4);
    const uint8_t nameLength = entry[10];
    if (nameLength == 0 || !Inside(pos + kAttrEntryFixed, nameLength, size)) return false;
    // The name is NUL-terminated and the length counts the NUL.
    const char* name = reinterpret_cast<const char*>(entry + kAttrEntryFixed);
    const size_t textLength = strnlen(name, nameLength);
    if (textLength == 0 || textLength + 1 != nameLength) return false;
    if (!Inside(offset, length, size)) return false;
    ranges.emplace_back(offset, length);
    out->emplace_back("user." + std::string(name, textLength),
                      std::string_view(reinterpret_cast<const char*>(base + offset), length));
    // Entries are aligned to four bytes.
    pos = (pos + kAttrEntryFixed + nameLength + 3) & ~size_t{3};
  }
  if (!Disjoint(std::move(ranges))) return false;
  // An attribute named twice has no one value.
  std::vector<std::string_view> names;
  for (size_t i = first; i < out->size(); ++i) names.emplace_back((*out)[i].first);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

}  // namespace

bool ParseAppleDouble(std::string_view data, ExtendedAttributes* out) {
  out->clear();
  const auto* base = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  if (size < kHeaderSize || Be32(base) != kAppleDoubleMagic) return false;
  const uint16_t entries = Be16(base + 24);
  if (!Inside(kHeaderSize, uint64_t{entries} * kEntrySize, size)) return false;
  // Every entry appears once and has bytes of its own: a companion whose
  // entries repeat or share their bytes is damaged (it could otherwise name
  // the same bytes once per entry).
  std::vector<uint32_t> ids;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint16_t i = 0; i < entries; ++i) {
    const unsigned char* entry = base + kHeaderSize + i * kEntrySize;
    ids.push_back(Be32(entry));
    ranges.emplace_back(Be32(entry + 4), Be32(entry + 8));
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end() || !Disjoint(ranges))
    return false;
  for (uint16_t i = 0; i < entries; ++i) {
    const unsigned char* entry = base + kHeaderSize + i * kEntrySize;
    const uint32_t id = Be32(entry);
    const uint32_t offset = Be32(entry + 4);
    const uint32_t length = Be32(entry + 8);
    if (!Inside(offset, length, size)) return false;
    if (id == kFinderInfoId && length >= kFinderInfoSize) {
      const unsigned char* info = base + offset;
      bool allZero = true;
      for (size_t b = 0; b < kFinderInfoSize; ++b) allZero = allZero && info[b] == 0;
      if (!allZero) {
        out->emplace_back(
            "user.com.apple.FinderInfo",
            std::string_view(reinterpret_cast<const char*>(info), kFinderInfoSize));
      }
      if (length >= kAttrHeaderOffsetInFinderInfo + kAttrHeaderSize &&
          !ParseAttributes(base, size, offset + kAttrHeaderOffsetInFinderInfo, out)) {
        return false;
      }
    } else if (id == kResourceForkId && length > 0) {
      out->emplace_back("user.com.apple.ResourceFork",
                        std::string_view(reinterpret_cast<const char*>(base + offset), length));
    }
  }
  return true;
}

}  // namespace velna::PackageDownloadManager::zip_internal
