/*
 * Reads and writes the resume file of a segmented download through one file handle, which init
 * opens and close, remove and reset give up. A fresh file gets its signature first, then the
 * headers block and a progress record per segment; on resume the same parts are checked and read
 * back. Reading and writing fail while the file is not open. The path outlives closing, so remove
 * and reset still work afterwards, and the last error keeps the cause of a failure for the caller.
 */
#include "download_engine/files/rqmd_file_manager.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "download_engine/engine_log.h"
#include "download_engine/files/file_utils.h"

namespace {

// These markers are part of the file format: changing one makes the headers in existing resume
// files unreadable.
constexpr const char* kOpenTag = "<headers>";
constexpr const char* kCloseTag = "</headers>";
constexpr const char* kEntryStart = "@START@";
constexpr const char* kEntryEnd = "@END@";
constexpr const char* kSeparator = "{|}";
// The headers block never needs more than this.
constexpr uint64_t kMaxResumeFileBytes = 1024 * 1024;

}  // namespace

RQMDFileManager::RQMDFileManager(const velna::Clock& clock) : file_(clock) {}

// The single header "A" with value "1" gives "<headers>@START@A{|}1@END@</headers>". No headers
// give just the two tags, which parse back as an empty but valid block.
std::string RQMDFileManager::buildHeadersBlock(
    const std::map<std::string, std::string>& headers) {
  std::string text = kOpenTag;
  for (const auto& [key, value] : headers) {
    text += kEntryStart;
    text += key;
    text += kSeparator;
    text += value;
    text += kEntryEnd;
  }
  text += kCloseTag;
  return text;
}

// Adds to `out` without clearing it, so old entries stay unless a key repeats; for a repeated key
// the last value wins.
bool RQMDFileManager::parseHeadersBlock(const std::string& text,
                                        std::map<std::string, std::string>& out) {
  const size_t open = text.find(kOpenTag);
  const size_t close = text.find(kCloseTag);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    dle::LogWarn("header xml is malformed.");
    return false;
  }
  // One walk over the block: each search starts where the last entry ended.
  const std::string_view block =
      std::string_view(text).substr(open + strlen(kOpenTag), close - open - strlen(kOpenTag));
  size_t pos = 0;
  while (true) {
    const size_t start = block.find(kEntryStart, pos);
    const size_t end = block.find(kEntryEnd, pos);
    // An incomplete entry ends the walk without an error: the entries before it are kept and the
    // result is still true.
    if (start == std::string_view::npos || end == std::string_view::npos || start > end) break;
    const std::string_view entry =
        block.substr(start + strlen(kEntryStart), end - start - strlen(kEntryStart));
    // The first separator splits the entry, so a value may contain one: "k{|}a{|}b" gives the key
    // "k" and the value "a{|}b".
    const size_t separator = entry.find(kSeparator);
    if (separator == std::string_view::npos) {
      out[std::string(entry)] = std::string();
    } else {
      out[std::string(entry.substr(0, separator))] =
          std::string(entry.substr(separator + strlen(kSeparator)));
    }
    pos = end + strlen(kEntryEnd);
  }
  return true;
}

bool RQMDFileManager::init(const std::string& path) {
  // An open file stays as it is even if another path is passed; call close first to switch files.
  if (initialised_) return true;
  if (!file_.open(path)) {
    copyFileError();
    dle::LogError("Failed to initialize the rqmd file");
    return false;
  }
  initialised_ = true;
  path_ = path;
  return true;
}

// Keeps the path on purpose, since remove and reset close first and then need it.
bool RQMDFileManager::close() {
  if (initialised_) file_.close();
  initialised_ = false;
  return true;
}

bool RQMDFileManager::isValid() {
  if (!initialised_) {
    dle::LogWarn("RQMDFileManager: unintialized. Invalid params");
    return false;
  }
  char signature[kSignatureLength];
  if (!file_.readAt(0, signature, sizeof signature)) {
    copyFileError();
    return false;
  }
  // The first whitespace-delimited word must be the signature.
  size_t begin = 0;
  // The signature fills all 18 bytes that were read, so any leading blank leaves too few
  // characters and the comparison fails.
  while (begin < sizeof signature && isspace(static_cast<unsigned char>(signature[begin]))) {
    ++begin;
  }
  size_t end = begin;
  while (end < sizeof signature && signature[end] != '\0' &&
         !isspace(static_cast<unsigned char>(signature[end]))) {
    ++end;
  }
  return end - begin == strlen(kSignature) &&
         memcmp(signature + begin, kSignature, end - begin) == 0;
}

// Must come before the first progress write of segment 0, because the newline falls on the first
// byte of that record.
bool RQMDFileManager::writeRQMDMetaInfoString() {
  if (!initialised_) {
    dle::LogWarn("writeRQMDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  const std::string line = std::string(kSignature) + "\n";
  if (!file_.writeAt(0, line.data(), line.size())) {
    copyFileError();
    return false;
  }
  return true;
}

// `n` must match the numbering of the progress records, or the block would overlap them. For n = 4
// the records 0 to 4 fill the bytes 18 to 122 and the block starts at 123.
bool RQMDFileManager::writeRQMDMetaInfoString(const std::map<std::string, std::string>& headers,
                                              uint64_t n) {
  if (!initialised_) {
    dle::LogWarn("writeRQMDMetaInfoString: unintialized.");
    return false;
  }
  const std::string block = buildHeadersBlock(headers);
  if (!file_.writeAt(headersOffset(n), block.data(), block.size())) {
    copyFileError();
    return false;
  }
  return true;
}

bool RQMDFileManager::readHeaders(std::map<std::string, std::string>& out) {
  std::string content;
  if (!initialised_ || !file_.readToEnd(0, content, kMaxResumeFileBytes)) {
    // Without an open file there is no file error to copy, so the last error keeps its former
    // value.
    if (initialised_) copyFileError();
    return false;
  }
  // The headers text runs from the first "<" to the end of the file, or to
  // an earlier NUL byte.
  std::string text;
  // The search needs no `n`: signature and records hold no "<", so the first one opens the block.
  // If there is none, the text stays empty and parsing reports it as malformed.
  const size_t open = content.find('<');
  if (open != std::string::npos) {
    const size_t nul = content.find('\0', open);
    text = content.substr(open, nul == std::string::npos ? std::string::npos : nul - open);
  }
  return parseHeadersBlock(text, out);
}

bool RQMDFileManager::writeProgress(uint64_t index, uint64_t bytes) {
  if (!initialised_) {
    dle::LogInfo("RQMDFileManager: unintialized. Invalid params");
    return false;
  }
  // The largest 64-bit number has 20 digits, so a record is 21 bytes for any value and cannot
  // spill into the next one. The extra byte takes the NUL of snprintf, which is not written to the
  // file.
  char record[kRecordLength + 1];
  snprintf(record, sizeof record, "%20" PRIu64 "\n", bytes);
  if (!file_.writeAt(recordOffset(index), record, kRecordLength)) {
    copyFileError();
    return false;
  }
  return true;
}

bool RQMDFileManager::readProgress(uint64_t index, uint64_t& bytes, uint64_t segmentSize) {
  bytes = 0;
  if (!initialised_) {
    dle::LogWarn("rqmd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char record[kRecordLength + 1] = {};
  if (!file_.readAt(recordOffset(index), record, kRecordLength)) {
    copyFileError();
    return false;
  }
  record[kRecordLength] = '\0';
  if (record[0] == '\0') return true;
  // Slot 0 before its first write still holds the signature's "\n".
  const char* cursor = record;
  while (*cursor == ' ' || *cursor == '\n') ++cursor;
  // Reading stops at the first character that is not a digit. A slot 0 with just the newline and
  // zeros after it therefore yields no digits and counts as 0.
  uint64_t value = 0;
  size_t digits = 0;
  while (cursor[digits] >= '0' && cursor[digits] <= '9' && digits < 20) {
    value = value * 10 + static_cast<uint64_t>(cursor[digits] - '0');
    ++digits;
  }
  // With a segment size of 1000, a record of 1000 is kept and one of 1500 becomes 0, so that
  // segment counts as not begun. The call succeeds either way.
  bytes = value <= segmentSize ? value : 0;
  return true;
}

// A file that is already gone counts as deleted, so calling this twice is fine.
bool RQMDFileManager::remove() {
  close();
  if (path_.empty()) return true;
  int64_t error = 0;
  if (!deleteFile(path_, error)) {
    lastError_.type = kErrFileSystem;
    lastError_.extendedCode = error;
    lastError_.message = "Failed to delete the file meta file.";
    return false;
  }
  return true;
}

bool RQMDFileManager::reset() {
  close();
  if (!path_.empty()) {
    int64_t error = 0;
    if (!deleteFile(path_, error)) {
      lastError_.type = kErrFileSystem;
      lastError_.extendedCode = error;
      lastError_.message = "Failed to delete the file meta file.";
      return false;
    }
  }
  // With no path remembered, the create fails on the empty name with ENOENT and the reset returns
  // false.
  int64_t error = 0;
  if (!createLocalFile(path_, error)) {
    lastError_.type = kErrFileSystem;
    lastError_.extendedCode = error;
    return false;
  }
  // The new file is empty, so the signature, headers and progress have to be written again before
  // it can serve a resume.
  return init(path_);
}

// No success clears the last error, so it tells something only right after a failed call.
void RQMDFileManager::copyFileError() { lastError_ = file_.getLastError(); }
