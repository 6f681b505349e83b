/*
 * Compares versions of a remote file by their validators and media types. A strong ETag takes
 * precedence in naming a version; the Last-Modified date serves when there is none. changedIn and
 * namedIn are not opposites: when the two sides have no validator in common, both return false.
 */
#include "download_engine/http/remote_representation.h"

#include <cctype>

namespace DLEHTTPCommunicator {
namespace {

// rfind at position 0 tests the prefix only, so a "W/" further inside the tag does not make it
// weak.
bool IsStrong(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

}  // namespace

std::string RemoteRepresentation::ifRangeValue() const {
  // If-Range takes a strong ETag only; a weak one would never match.
  if (IsStrong(etag)) return etag;
  return lastModified;
}

bool RemoteRepresentation::changedIn(const RemoteRepresentation& answer) const {
  if (IsStrong(answer.etag) && !etag.empty() && answer.etag != etag) return true;
  return !answer.lastModified.empty() && !lastModified.empty() &&
         answer.lastModified != lastModified;
}

bool RemoteRepresentation::namedIn(const RemoteRepresentation& answer) const {
  if (IsStrong(etag)) return answer.etag == etag;
  return !lastModified.empty() && answer.lastModified == lastModified && answer.etag == etag;
}

bool RemoteRepresentation::nameable() const { return IsStrong(etag) || !lastModified.empty(); }

bool RemoteRepresentation::sameMediaType(const RemoteRepresentation& answer) const {
  const std::string mine = MediaTypeOf(contentType);
  const std::string theirs = MediaTypeOf(answer.contentType);
  return mine.empty() || theirs.empty() || mine == theirs;
}

std::string MediaTypeOf(const std::string& contentType) {
  // Without a ";" find gives npos and substr keeps the whole value, so "Text/HTML; charset=utf-8"
  // and "text/html" both end as "text/html".
  const std::string type = contentType.substr(0, contentType.find(';'));
  size_t begin = 0;
  size_t end = type.size();
  while (begin < end && isspace(static_cast<unsigned char>(type[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(type[end - 1]))) --end;
  std::string media;
  for (size_t i = begin; i < end; ++i) {
    media += static_cast<char>(tolower(static_cast<unsigned char>(type[i])));
  }
  return media;
}

}  // namespace DLEHTTPCommunicator
