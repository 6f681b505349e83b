#pragma once

#include <cstdint>
#include <string>

// The 512-byte trailer at the end of a disk image and the property list it
// points at (see docs/platform.md for the layout). A disk image is a squashfs
// image; squashfs ignores what follows its own end, so the property list and
// the trailer can be appended and the image still mounts.
namespace velna::diskimage {

constexpr uint64_t kTrailerSize = 512;
constexpr uint64_t kXmlOffsetField = 216;  // big-endian uint64 in the trailer
constexpr uint64_t kXmlLengthField = 224;  // big-endian uint64 in the trailer
constexpr char kTrailerMagic[] = "koly";   // trailer bytes 0-3
// The largest property list accepted from a trailer.
constexpr uint64_t kMaxEmbeddedDataLength = 16ull * 1024 * 1024;

enum class TrailerStatus {
  kOk,
  kUnreadable,   // cannot open or read the file
  kNoTrailer,    // shorter than a trailer, or no magic
  kOutOfBounds,  // the block does not lie between the start and the trailer
  kTooLarge,     // the block is longer than the cap
};

// Reads the block that the trailer of the file at `path` names into `out`
// (up to its first NUL). Every offset and length is checked against the
// file before anything is read; `out` is only written on kOk.
[[nodiscard]] TrailerStatus ReadTrailerData(const std::string& path, std::string& out,
                                            uint64_t maxLength = kMaxEmbeddedDataLength);

// A trailer naming a block of `length` bytes at `offset`.
std::string MakeTrailer(uint64_t offset, uint64_t length);

// Appends `xml` and a trailer naming it to the file at `path`.
[[nodiscard]] bool AppendTrailerData(const std::string& path, const std::string& xml,
                                     std::string& error);

// The property list that carries package data: a dictionary whose key
// "PackageData" holds the Base64 of `packageData` in a string element.
std::string PackageDataPlist(const std::string& packageData);

}  // namespace velna::diskimage
