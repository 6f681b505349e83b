#pragma once

#include <cstdint>
#include <string>

namespace DLEHTTPCommunicator {

// One version of the remote file: its size, its validators and its media
// type. Answers are checked against the version a download assembles.
struct RemoteRepresentation {
  uint64_t total = 0;        // 0: unknown
  std::string etag;          // "" when the server sent none
  std::string lastModified;  // "" when the server sent none
  std::string contentType;   // "" when the server sent none

  // The If-Range value for this version: a strong ETag, else the
  // Last-Modified date, else "" (no condition).
  std::string ifRangeValue() const;
  bool known() const { return total != 0 || !etag.empty() || !lastModified.empty(); }

  // True when `answer`'s own validators say that the file is another
  // version: a strong ETag other than this one's, or another Last-Modified
  // date. A validator that either side lacks decides nothing.
  bool changedIn(const RemoteRepresentation& answer) const;
  // True when `answer` names this very version: it carries this one's
  // strong ETag, or, when this one has none, its Last-Modified date (and
  // the same weak ETag or none). Never when this one has neither strong
  // ETag nor date (nothing would tie them together).
  bool namedIn(const RemoteRepresentation& answer) const;
  // True when some answer can name this version (namedIn): it has a strong
  // ETag or a Last-Modified date.
  bool nameable() const;
  // False when both name a media type and they differ (parameters such as
  // the character set do not count).
  bool sameMediaType(const RemoteRepresentation& answer) const;
};

// The media type of a Content-Type value: before any ";", trimmed, in lower
// case.
std::string MediaTypeOf(const std::string& contentType);

}  // namespace DLEHTTPCommunicator
