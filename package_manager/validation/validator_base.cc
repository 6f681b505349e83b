/*
 * Checks a file segment by segment against digests listed in an XML document, and writes such
 * documents. Either initialize or createSignatureFile must succeed first, since both fill the
 * segment size, last segment size and digest map that the checks use. isAssetValid compares the
 * total size, then reads one segment at a time and passes it to isSegmentValid, which gets the
 * digest text from the derived class. Segments are numbered from 0 in memory and from 1 in the
 * XML.
 */
#include "package_manager/validation/validator_base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/regular_file.h"
#include "foundation/logging/log_level.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/validation/validation_limits.h"

namespace velna::PackageDownloadManager {

namespace {

constexpr char kComponent[] = "Validator";

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

// Decimal digits only, fitting 32 bits; anything else reads as 0, which
// every caller refuses.
uint32_t ParseU32(const std::string& text) {
  // Ten digits are the most a 32-bit value needs, and the bound also keeps the 64-bit sum below
  // from overflowing. "4294967295" is accepted, while "4294967296" passes here and becomes 0 at
  // the final range check.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(value);
}

// Only a regular file, never through a link at its name, and without
// blocking on a FIFO or device put there.
ScopedFile OpenForReading(const std::string& path) {
  velna::ScopedFd fd = velna::OpenRegularFile(path, 0, velna::kRegularFileNoFollow);
  if (!fd) return ScopedFile(nullptr);
  ScopedFile file(fdopen(fd.get(), "rb"));
  // The stream owns the descriptor only once fdopen has succeeded. Releasing it earlier would leak
  // it on failure, and not releasing it would close it twice.
  if (file) (void)fd.release();
  return file;
}

}  // namespace

ValidatorBase::ValidatorBase(ValidatorType type, std::string algorithmName)
    : type_(type), algorithmName_(std::move(algorithmName)) {}

bool ValidatorBase::initialize(const std::string& path) {
  VORERaruz::XMLParser parser;
  // Must come before the document is loaded, so that the limit applies to that load.
  parser.setMaxDocumentSize(kMaxValidationDataSize);
  if (!parser.initWithXMLPath(path)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Signature file could not be initialized");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//validationInfo/segmentSize", text)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Segment size not specified");
    return false;
  }
  const uint32_t segmentSize = ParseU32(text);
  if (segmentSize == 0) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Invalid segment size (%s) specified",
           text.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery("//validationInfo/lastSegmentSize", text)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Last segment size not specified");
    return false;
  }
  const uint32_t lastSegmentSize = ParseU32(text);
  if (lastSegmentSize == 0) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Invalid Last segment size (%s) specified",
           text.c_str());
    return false;
  }
  // The last segment may be full or shorter but never longer, because getFileSize adds it to the
  // full segments before it.
  if (lastSegmentSize > segmentSize) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Last segment size is more than segment size");
    return false;
  }
  if (!parser.stringValueForXQuery("//validationInfo/segmentCount", text)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Segment count not specified");
    return false;
  }
  const uint32_t segmentCount = ParseU32(text);
  if (segmentCount == 0) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Segment count is invalid");
    return false;
  }
  int nodeCount = 0;
  void* nodes = parser.getNodeListForXQuery("//validationInfo/segments/segment", &nodeCount);
  // The sign is checked before the cast, so a negative count can't turn into a large unsigned one.
  if (nodes == nullptr || nodeCount <= 0 || static_cast<uint32_t>(nodeCount) != segmentCount) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Segment count mismatch in the validation information");
    return false;
  }
  std::map<uint32_t, std::string> signatures;
  for (int i = 0; i < nodeCount; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(nodes, i);
    // An unusable node is passed over here rather than failing the load. Its index then stays
    // absent from the map, so isSegmentValid refuses that segment and getFileSize counts one
    // segment fewer.
    if (node == nullptr) continue;
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const auto number = attributes.find("segmentNumber");
    if (number == attributes.end()) continue;
    const uint32_t segmentNumber = ParseU32(number->second);
    if (segmentNumber == 0) continue;
    std::string digest;
    if (!parser.getNodeXMLString(node, digest)) continue;
    // Number "1" in the document becomes index 0, matching the read loop of isAssetValid. If a
    // number is repeated, the later node replaces the earlier one.
    signatures[segmentNumber - 1] = digest;
  }
  // Members change only after every check has passed, so a failed call keeps the data loaded
  // before.
  segmentSize_ = segmentSize;
  lastSegmentSize_ = lastSegmentSize;
  signatures_ = std::move(signatures);
  return true;
}

// `index` counts from 0, and `bytes` must hold the whole segment, because the digest covers
// exactly `count` bytes.
bool ValidatorBase::isSegmentValid(const unsigned char* bytes, uint64_t count, uint32_t index) {
  const auto stored = signatures_.find(index);
  if (stored == signatures_.end()) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Segment ID not found in stored segment signatures");
    return false;
  }
  std::string digest;
  if (!getSignatureStringOfData(bytes, count, digest)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Unable to get signature string of data");
    return false;
  }
  // The comparison is exact, so a stored digest in upper-case hex doesn't match the lower-case
  // text of getHashValueInHex.
  if (digest == stored->second) return true;
  PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
         "Input data signature did not match available signature");
  return false;
}

uint64_t ValidatorBase::getFileSize() {
  if (signatures_.empty()) return 0;
  // Each segment but the last is full: with a segment size of 65536, three digests and a last
  // segment of 1000 bytes, the result is 1000 + 2 * 65536 = 132072. The empty case returns earlier
  // because size() - 1 would wrap around.
  return lastSegmentSize_ + (signatures_.size() - 1) * static_cast<uint64_t>(segmentSize_);
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize_; }

bool ValidatorBase::isAssetValid(const std::string& path) {
  unsigned long long size = 0;
  // The size comparison rejects a truncated or extended file before any hashing. The read loop
  // depends on it: a file cut off exactly at a segment boundary would otherwise reach its end with
  // each segment it read matching.
  if (!VORERaruz::FileUtils::PathExists(path) || segmentSize_ == 0 ||
      !VORERaruz::FileUtils::GetFileSize(path, size) || size != getFileSize()) {
    return false;
  }
  ScopedFile file = OpenForReading(path);
  if (!file) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Data file could not be opened at path %s",
           path.c_str());
    return false;
  }
  // A file smaller than one segment needs no buffer of the full size.
  std::vector<unsigned char> buffer(
      static_cast<size_t>(std::min<uint64_t>(segmentSize_, std::max<uint64_t>(size, 1))));
  for (uint32_t index = 0;; ++index) {
    const size_t got = fread(buffer.data(), 1, buffer.size(), file.get());
    // fread returns 0 both at the end of the file and on an error, and only the former means that
    // the segments read so far are the whole file.
    if (got == 0) return ferror(file.get()) == 0;
    if (!isSegmentValid(buffer.data(), got, index)) return false;
  }
}

// Digests the whole input before anything is written, so a read error or a failed digest produces
// no output file. On success the object holds the new data in place of what was loaded before,
// ready for isAssetValid.
bool ValidatorBase::createSignatureFile(const std::string& dataPath,
                                        const std::string& outputPath, uint32_t segmentSize) {
  ScopedFile file = OpenForReading(dataPath);
  if (!file) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Data file could not be opened at path %s",
           dataPath.c_str());
    return false;
  }
  if (segmentSize == 0) return false;
  std::vector<unsigned char> buffer(segmentSize);
  std::map<uint32_t, std::string> signatures;
  uint32_t lastSegmentSize = 0;
  bool allDigests = true;
  for (uint32_t index = 0;; ++index) {
    const size_t got = fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (ferror(file.get()) != 0) return false;
      break;
    }
    // Overwritten on each pass, so it ends as the length of the final read. With 65536-byte
    // segments, 150000 bytes give 65536, 65536 and 18928; 131072 bytes end with a full 65536.
    lastSegmentSize = static_cast<uint32_t>(got);
    std::string digest;
    if (getSignatureStringOfData(buffer.data(), got, digest)) {
      signatures[index] = digest;
    } else {
      // The loop carries on, but one missing digest makes the whole call fail after it.
      allDigests = false;
    }
  }
  // An empty file has no segments: its validation data could never be read.
  if (signatures.empty() || !allDigests) return false;
  // These must be set before outputToXML, which takes its values from the members. If writing
  // fails, they keep the new values.
  segmentSize_ = segmentSize;
  lastSegmentSize_ = lastSegmentSize;
  signatures_ = std::move(signatures);
  return outputToXML(outputPath);
}

bool ValidatorBase::getHashValueInHex(const unsigned char* bytes, unsigned int count, char* out,
                                      unsigned int capacity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte plus the terminator must fit, so a 16-byte digest needs 33. The 64-bit
  // arithmetic keeps a large `count` from wrapping to a small requirement.
  if (out == nullptr || (bytes == nullptr && count != 0) ||
      static_cast<uint64_t>(capacity) < 2ull * count + 1) {
    return false;
  }
  for (unsigned int i = 0; i < count; ++i) {
    // The high four bits come first, so byte 0xaf becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[2ull * count] = '\0';
  return true;
}

bool ValidatorBase::outputToXML(const std::string& path) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  if (!parser.initWithXMLString("<validationInfo/>") || !parser.getRootNode(root) || !root) {
    return false;
  }
  void* segments = nullptr;
  // The element names must stay in step with the queries in initialize, which reads these
  // documents back. The last call also returns the new `segments` node, the parent of the entries
  // added below.
  if (!parser.addChildToNode("segmentSize", std::to_string(segmentSize_), root) ||
      !parser.addChildToNode("version", "1.0", root) ||
      !parser.addChildToNode("algorithm", algorithmName_, root) ||
      !parser.addChildToNode("segmentCount", std::to_string(signatures_.size()), root) ||
      !parser.addChildToNode("lastSegmentSize", std::to_string(lastSegmentSize_), root) ||
      !parser.addChildToNode("segments", "", root, segments)) {
    return false;
  }
  // The map iterates in ascending order, so segments are written in file order.
  for (const auto& [index, digest] : signatures_) {
    void* segment = nullptr;
    // Index 0 is written as number 1. Widening before the addition keeps the largest 32-bit index
    // from wrapping to 0, a number initialize passes over.
    if (!parser.addChildToNode("segment", digest, segments, segment) ||
        !parser.addAttributeToNode(segment, "segmentNumber",
                                   std::to_string(static_cast<uint64_t>(index) + 1))) {
      return false;
    }
  }
  return parser.writeXMLToFilePathInUTF8(path, false);
}

}  // namespace velna::PackageDownloadManager
