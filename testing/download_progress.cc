/*
 * Measures a download from the outside: how many bytes a client asked for in its recorded GET
 * requests, and how many segments its resume file marks as complete.
 */
#include "testing/download_progress.h"

#include <cstdio>
#include <filesystem>

#include "testing/temp_dir.h"

namespace velna::testing {

uint64_t BytesAskedFor(const std::vector<HttpRequestRecord>& requests, const std::string& path,
                       uint64_t fileSize) {
  uint64_t total = 0;
  for (const HttpRequestRecord& request : requests) {
    if (request.method != "GET" || request.path != path) continue;
    if (!request.HasHeader("Range")) {
      total += fileSize;
      continue;
    }
    unsigned long long first = 0;
    unsigned long long last = 0;
    // Ranges include both ends: "bytes=100-199" adds 100. A two-byte range such as "bytes=0-1" is
    // left out, as is one without an end.
    if (std::sscanf(request.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 ||
        last < first || last - first + 1 == 2) {
      continue;
    }
    total += last - first + 1;
  }
  return total;
}

int RecordedSegments(const std::string& resumeFile, uint64_t segments, uint64_t segmentSize) {
  if (resumeFile.empty()) return 0;
  // A signature of 18 bytes, then one record of 21 bytes per segment.
  const std::string record = ReadFile(resumeFile);
  int complete = 0;
  // A record cut off at the end does not count: two segments need 18 + 42 = 60 bytes.
  for (uint64_t i = 0; i < segments && 18 + 21 * (i + 1) <= record.size(); ++i) {
    unsigned long long bytes = 0;
    if (std::sscanf(record.substr(18 + 21 * i, 21).c_str(), "%20llu", &bytes) == 1 &&
        bytes == segmentSize) {
      ++complete;
    }
  }
  return complete;
}

std::string ResumeRecordIn(const std::string& folder) {
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty loop, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".rqmd") == 0) {
      return entry.path().string();
    }
  }
  return "";
}

}  // namespace velna::testing
