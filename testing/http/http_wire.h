#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/http/server_stream.h"

namespace velna::testing {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as a loopback server received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;      // the request target as sent ("/a?b", "http://h:1/a", "h:443")
  std::string path;        // the target's path, without query (also for absolute targets)
  std::string query;       // the text after "?", without it
  std::string version;     // "HTTP/1.1"
  HttpHeaderList headers;  // in the order received, names as sent
  std::string body;        // decoded (Content-Length or chunked)
  int connectionId = 0;    // which accepted connection carried it (from 1)

  // The first value of the header `name` (compared without case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The first value of `name` in `headers`, compared without case, or nullopt.
std::optional<std::string> FindHeader(const HttpHeaderList& headers, const std::string& name);

bool EqualsIgnoreCase(const std::string& a, const std::string& b);

enum class ReadRequestResult { kOk, kClosed, kMalformed };

// Reads one request from `stream`. `carry` holds bytes read past the previous
// request on the same connection and is updated. Head and body sizes are
// capped (64 KiB head, 64 MiB body): a larger request is kMalformed.
ReadRequestResult ReadHttpRequest(ServerStream& stream, std::string& carry,
                                  HttpRequestRecord& request);

// Reads one response head (status line and headers) from `stream`: used by
// the proxy when it relays. `statusCode` is 0 when the head is malformed.
bool ReadHttpResponseHead(ServerStream& stream, std::string& carry, int& statusCode,
                          std::string& head);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string StatusReason(int status);

// Builds "HTTP/1.1 <status> <reason>\r\n" + headers + "\r\n".
std::string BuildResponseHead(int status, const std::string& reason,
                              const HttpHeaderList& headers);

// A single byte range of a "Range: bytes=..." header, resolved against a
// representation of `total` bytes.
struct ByteRange {
  enum class Kind { kNone, kSatisfiable, kUnsatisfiable };
  Kind kind = Kind::kNone;  // kNone: no header, or one this server does not serve
  int64_t first = 0;        // inclusive
  int64_t last = -1;        // inclusive
};
ByteRange ParseRange(const std::string& rangeHeader, int64_t total);

}  // namespace velna::testing
