/*
 * Reads HTTP requests and response heads from a ServerStream, builds response heads as text and
 * turns Range headers into byte positions. Bytes arrive in blocks that ignore message borders, so
 * the readers gather them in the caller's `carry`, cut off what they parsed and leave the rest
 * there. The same `carry` must therefore go with the same stream from call to call. A request is
 * read head first, then its body, sized by chunks or by Content-Length.
 */
#include "testing/http/http_wire.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace velna::testing {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Reads until `carry` holds at least `size` bytes; false at the end or on an error.
bool Fill(ServerStream& stream, std::string& carry, size_t size) {
  char buffer[16 * 1024];
  while (carry.size() < size) {
    ssize_t n = stream.Read(buffer, sizeof buffer);
    if (n <= 0) return false;
    carry.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `carry` holds a full head ending in an empty line; returns its
// length (with the empty line), 0 at the end, npos when malformed.
size_t ReadHead(ServerStream& stream, std::string& carry) {
  char buffer[16 * 1024];
  for (;;) {
    size_t end = carry.find("\r\n\r\n");
    if (end != std::string::npos) return end + 4;
    // Tested only while the empty line is missing, so a head completed by the last read passes
    // even if slightly over the cap.
    if (carry.size() > kMaxHeadBytes) return std::string::npos;
    ssize_t n = stream.Read(buffer, sizeof buffer);
    // An end with nothing pending is a connection closed between messages; an end after a partial
    // head counts as malformed.
    if (n <= 0) return carry.empty() ? 0 : std::string::npos;
    carry.append(buffer, static_cast<size_t>(n));
  }
}

// `firstLineEnd` is the index of the CRLF after the start line. Pairs are appended in wire order,
// duplicates included.
bool ParseHeaders(const std::string& head, size_t firstLineEnd, HttpHeaderList& headers) {
  size_t position = firstLineEnd + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos || end == position) break;
    std::string line = head.substr(position, end - position);
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    position = end + 2;
  }
  return true;
}

bool ReadChunkedBody(ServerStream& stream, std::string& carry, std::string& body) {
  for (;;) {
    size_t lineEnd;
    while ((lineEnd = carry.find("\r\n")) == std::string::npos) {
      // Asking for one byte more than is held forces another read, which may bring far more.
      if (carry.size() > 1024 || !Fill(stream, carry, carry.size() + 1)) return false;
    }
    char* end = nullptr;
    // strtoull stops at the first non-hex character, so "1a;x=y" gives 26. The size is compared
    // with the cap alone first, which keeps the sum after it from overflowing.
    unsigned long long size = strtoull(carry.c_str(), &end, 16);
    if (end == carry.c_str() || size > kMaxBodyBytes || body.size() + size > kMaxBodyBytes) {
      return false;
    }
    carry.erase(0, lineEnd + 2);
    if (size == 0) {
      // Trailer fields are not used by our clients: skip to the empty line.
      for (;;) {
        while ((lineEnd = carry.find("\r\n")) == std::string::npos) {
          if (carry.size() > kMaxHeadBytes || !Fill(stream, carry, carry.size() + 1)) {
            return false;
          }
        }
        bool last = lineEnd == 0;
        carry.erase(0, lineEnd + 2);
        if (last) return true;
      }
    }
    // The 2 extra bytes are the CRLF that closes the data: a 5-byte chunk takes 7 bytes off
    // `carry`.
    if (!Fill(stream, carry, size + 2)) return false;
    body.append(carry, 0, size);
    carry.erase(0, size + 2);
  }
}

}  // namespace

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::optional<std::string> FindHeader(const HttpHeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// An absent header and an empty one both give ""; HasHeader tells them apart. The first of several
// equal names wins.
std::string HttpRequestRecord::Header(const std::string& name) const {
  return FindHeader(headers, name).value_or("");
}

bool HttpRequestRecord::HasHeader(const std::string& name) const {
  return FindHeader(headers, name).has_value();
}

// Headers and chunked data are appended, so `request` must come in empty. After kOk, `carry`
// begins with the first byte past this request, such as a pipelined next one.
ReadRequestResult ReadHttpRequest(ServerStream& stream, std::string& carry,
                                  HttpRequestRecord& request) {
  size_t headLength = ReadHead(stream, carry);
  if (headLength == 0) return ReadRequestResult::kClosed;
  if (headLength == std::string::npos) return ReadRequestResult::kMalformed;
  std::string head = carry.substr(0, headLength);
  carry.erase(0, headLength);

  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // Split at the first and the last space, so a target with spaces stays whole; "GET /a" has just
  // one space and is refused.
  size_t space1 = line.find(' ');
  size_t space2 = line.rfind(' ');
  if (space1 == std::string::npos || space2 == space1) return ReadRequestResult::kMalformed;
  request.method = line.substr(0, space1);
  request.target = line.substr(space1 + 1, space2 - space1 - 1);
  request.version = line.substr(space2 + 1);
  if (!ParseHeaders(head, lineEnd, request.headers)) return ReadRequestResult::kMalformed;

  // The path of an absolute target ("http://host:port/path?query") is the
  // part after the authority; a CONNECT target ("host:port") has none. A
  // target that begins with "/" is a path, whatever its query holds
  // ("/page?u=https://...").
  std::string pathAndQuery = request.target;
  size_t scheme = pathAndQuery.find("://");
  if (scheme != std::string::npos && pathAndQuery.front() != '/') {
    // The search starts past "://", whose own slashes would match first; an authority with no
    // slash after it means the root path.
    size_t slash = pathAndQuery.find('/', scheme + 3);
    pathAndQuery = slash == std::string::npos ? "/" : pathAndQuery.substr(slash);
  }
  size_t question = pathAndQuery.find('?');
  request.path = pathAndQuery.substr(0, question);
  request.query = question == std::string::npos ? "" : pathAndQuery.substr(question + 1);

  // Chunked framing takes precedence over Content-Length; with neither, the body stays as it came
  // and nothing more is read.
  if (EqualsIgnoreCase(request.Header("Transfer-Encoding"), "chunked")) {
    if (!ReadChunkedBody(stream, carry, request.body)) return ReadRequestResult::kMalformed;
  } else if (auto length = FindHeader(request.headers, "Content-Length")) {
    char* end = nullptr;
    unsigned long long size = strtoull(length->c_str(), &end, 10);
    // A number too large for the type comes back as the maximum, which the cap refuses before any
    // read.
    if (end == length->c_str() || size > kMaxBodyBytes) return ReadRequestResult::kMalformed;
    if (!Fill(stream, carry, size)) return ReadRequestResult::kMalformed;
    request.body = carry.substr(0, size);
    carry.erase(0, size);
  }
  return ReadRequestResult::kOk;
}

// Takes just the head; body bytes already read stay in `carry` for the caller. On failure the head
// may already be gone from it.
bool ReadHttpResponseHead(ServerStream& stream, std::string& carry, int& statusCode,
                          std::string& head) {
  statusCode = 0;
  size_t headLength = ReadHead(stream, carry);
  if (headLength == 0 || headLength == std::string::npos) return false;
  head = carry.substr(0, headLength);
  carry.erase(0, headLength);
  if (head.compare(0, 5, "HTTP/") != 0) return false;
  size_t space = head.find(' ');
  if (space == std::string::npos) return false;
  // atoi stops at the space before the reason: "HTTP/1.1 206 Partial Content" gives 206. Text that
  // is no number gives 0 and fails.
  statusCode = atoi(head.c_str() + space + 1);
  return statusCode > 0;
}

std::string StatusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Adds no headers of its own, so the caller must pass those that frame the body, such as
// Content-Length.
std::string BuildResponseHead(int status, const std::string& reason,
                              const HttpHeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     (reason.empty() ? StatusReason(status) : reason) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// Positions are inclusive at both ends. A malformed header, or one in another unit, leaves `kind`
// as ByteRange's default.
ByteRange ParseRange(const std::string& rangeHeader, int64_t total) {
  ByteRange range;
  std::string text = Trim(rangeHeader);
  if (text.compare(0, 6, "bytes=") != 0) return range;
  text = Trim(text.substr(6));
  // One range only; a list is answered with the whole body, as HTTP allows.
  if (text.find(',') != std::string::npos) return range;
  size_t dash = text.find('-');
  if (dash == std::string::npos) return range;
  std::string firstText = Trim(text.substr(0, dash));
  std::string lastText = Trim(text.substr(dash + 1));
  auto isNumber = [](const std::string& s) {
    // Up to 18 digits fit in int64_t, so strtoll below cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
      if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (firstText.empty()) {  // suffix range: the last N bytes
    if (!isNumber(lastText)) return range;
    int64_t suffix = strtoll(lastText.c_str(), nullptr, 10);
    if (suffix == 0 || total == 0) {
      range.kind = ByteRange::Kind::kUnsatisfiable;
      return range;
    }
    range.kind = ByteRange::Kind::kSatisfiable;
    // With `total` 1000, "-200" gives 800 to 999, and "-5000" the whole 0 to 999.
    range.first = suffix >= total ? 0 : total - suffix;
    range.last = total - 1;
    return range;
  }
  if (!isNumber(firstText) || (!lastText.empty() && !isNumber(lastText))) return range;
  range.first = strtoll(firstText.c_str(), nullptr, 10);
  range.last = lastText.empty() ? total - 1 : strtoll(lastText.c_str(), nullptr, 10);
  // Checked before `total`, so "5-2" is ignored even for a 3-byte file instead of being
  // unsatisfiable. An open range is exempt: "1000-" of 1000 bytes sets `last` to 999 and must
  // reach the next test.
  if (!lastText.empty() && range.last < range.first) return ByteRange{};  // invalid: ignored
  if (range.first >= total) {
    range.kind = ByteRange::Kind::kUnsatisfiable;
    return range;
  }
  // "900-2000" of 1000 bytes is cut to 900 to 999.
  if (range.last >= total) range.last = total - 1;
  range.kind = ByteRange::Kind::kSatisfiable;
  return range;
}

}  // namespace velna::testing
