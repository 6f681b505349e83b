#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download_engine/errors/download_error_info.h"
#include "download_engine/files/dle_file_handle.h"

// The resume file of one segmented download ("<target>.rqmdownload.rqmd"):
//
//   offset 0       18 bytes   signature "Velna_Download_001" (+ "\n" at 18,
//                             overwritten by record 0)
//   18 + 21*i      21 bytes   bytes written of segment i, "%20lu\n"
//                             (i = 0 .. n, n = bytes to download / segment size)
//   39 + 21*n      rest       "<headers>" {"@START@" key "{|}" value "@END@"}
//                             "</headers>", keys in byte order
//
// A slot never written reads as zeros and counts as 0. Failures never fail a
// download: they are kept in the last error and logged.
//
// Threading: one thread at a time, except writeProgress, which the
// serializer thread may call while no other operation runs.
class RQMDFileManager {
 public:
  static constexpr const char* kSignature = "Velna_Download_001";
  static constexpr uint64_t kSignatureLength = 18;
  static constexpr uint64_t kRecordLength = 21;

  // Offsets of progress record `index` and of the headers block for `n`.
  static constexpr uint64_t recordOffset(uint64_t index) {
    return kSignatureLength + kRecordLength * index;
  }
  static constexpr uint64_t headersOffset(uint64_t n) { return recordOffset(n + 1); }
  // The headers block text of `headers`.
  static std::string buildHeadersBlock(const std::map<std::string, std::string>& headers);
  // Parses a headers block text; false when malformed.
  [[nodiscard]] static bool parseHeadersBlock(const std::string& text,
                                              std::map<std::string, std::string>& out);

  explicit RQMDFileManager(const velna::Clock& clock = velna::SystemClock());

  [[nodiscard]] bool init(const std::string& path);
  bool close();
  // The file starts with the signature.
  [[nodiscard]] bool isValid();
  // Writes the signature line (19 bytes) at offset 0.
  [[nodiscard]] bool writeRQMDMetaInfoString();
  // Writes the headers block for `n` segments (see above).
  [[nodiscard]] bool writeRQMDMetaInfoString(const std::map<std::string, std::string>& headers,
                                             uint64_t n);
  [[nodiscard]] bool readHeaders(std::map<std::string, std::string>& out);
  [[nodiscard]] bool writeProgress(uint64_t index, uint64_t bytes);
  // Reads record `index`. A record that cannot be read whole fails with 0; a
  // record holding more than `segmentSize` bytes counts as 0.
  [[nodiscard]] bool readProgress(uint64_t index, uint64_t& bytes,
                                  uint64_t segmentSize = UINT64_MAX);
  // Closes and deletes the file (no path remembered: nothing to do).
  [[nodiscard]] bool remove();
  // Deletes, creates afresh and opens the file at the remembered path.
  [[nodiscard]] bool reset();

  bool isInitialised() const { return initialised_; }
  const std::string& path() const { return path_; }
  DownloadErrorInfo lastError() const { return lastError_; }

 private:
  void copyFileError();

  bool initialised_ = false;
  DLEFileHandle file_;
  std::string path_;
  DownloadErrorInfo lastError_;
};
