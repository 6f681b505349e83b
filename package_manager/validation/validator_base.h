#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velna::PackageDownloadManager {

enum ValidatorType : int32_t {
  kValidatorMD5 = 1,
};

// Per-segment validation of one asset against its validation data
// (validation.xml): the asset is cut into segments of `segmentSize` bytes
// (the last one `lastSegmentSize`), each with a digest in lower-case hex.
//
// Threads: the digest table is filled by initialize or createSignatureFile
// and not changed afterwards; isSegmentValid only reads it and may then run
// on several threads at once. The other operations belong to one thread.
class ValidatorBase {
 public:
  virtual ~ValidatorBase() = default;
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  // Cuts the file at `dataPath` into segments of `segmentSize` bytes, stores
  // every digest (the previous table is dropped) and writes a validation
  // data file to `outputPath`. False for an unreadable or empty file or a
  // segment size of 0.
  virtual bool createSignatureFile(const std::string& dataPath, const std::string& outputPath,
                                   uint32_t segmentSize);
  // Reads a validation data file; true when it is complete and consistent.
  virtual bool initialize(const std::string& path);
  // Whether the digest of exactly `bytes[0..count)` equals the stored digest
  // of the zero-based segment `index`. Does not copy the bytes.
  virtual bool isSegmentValid(const unsigned char* bytes, uint64_t count, uint32_t index);
  // out = the digest of the bytes as lower-case hex.
  virtual bool getSignatureStringOfData(const unsigned char* bytes, uint64_t count,
                                        std::string& out) = 0;
  // last segment size + (number of stored digests - 1) x segment size; 0
  // without digests.
  virtual uint64_t getFileSize();
  virtual uint32_t getSegmentSize();
  // Whether the local file has the expected size and every segment matches.
  virtual bool isAssetValid(const std::string& path);
  // Raw digest into `out` (at least 64 bytes), `outLength` = its length.
  virtual bool getSignatureOfData(const unsigned char* bytes, uint64_t count,
                                  unsigned char* out, unsigned int& outLength) = 0;
  // Writes 2 x count lower-case hex digits and a NUL into `out`; false, with
  // nothing written, when `capacity` is below 2 x count + 1.
  virtual bool getHashValueInHex(const unsigned char* bytes, unsigned int count, char* out,
                                 unsigned int capacity);
  // Writes the current sizes, algorithm and digests as a validation data
  // file (UTF-8, pretty-printed, atomically replacing `path`).
  virtual bool outputToXML(const std::string& path);

  ValidatorType getValidatorType() const { return type_; }
  uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
  const std::map<uint32_t, std::string>& getSegmentSignatures() const { return signatures_; }

 protected:
  ValidatorBase(ValidatorType type, std::string algorithmName);

 private:
  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  ValidatorType type_;
  std::map<uint32_t, std::string> signatures_;  // zero-based index -> hex digest
  std::string algorithmName_;
};

}  // namespace velna::PackageDownloadManager
