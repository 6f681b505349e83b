#pragma once

#include <cstdint>
#include <string>

namespace DLEHTTPCommunicator {

// One version of the remote file: its size and its validators. Ranged
// answers are checked against the version a download assembles.
struct RemoteRepresentation {
  uint64_t total = 0;        // 0: unknown
  std::string etag;          // "" when the server sent none
  std::string lastModified;  // "" when the server sent none

  // The If-Range value for this version: a strong ETag, else the
  // Last-Modified date, else "" (no condition).
  std::string ifRangeValue() const;
  bool known() const { return total != 0 || !etag.empty() || !lastModified.empty(); }
};

}  // namespace DLEHTTPCommunicator
