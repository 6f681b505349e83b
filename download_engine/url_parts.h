#pragma once

#include <cstdint>
#include <string>

namespace dle {

// A download URL taken apart the way the engine keeps it in its settings.
struct UrlParts {
  bool https = false;        // the scheme is https (in any letter case)
  std::string host;          // without user information and port; IPv6 in brackets
  uint32_t port = 80;        // explicit port, else 443 for https and 80 otherwise
  std::string path;          // everything after the first "/" (with the query)
  std::string lastComponent; // last path component without the query; may be empty
};

// Splits `url` with libcurl's URL parser. A URL without "://" is read as if
// all of it followed the scheme (http). Spaces are accepted as they are.
// False when the text is not a URL at all (no host).
[[nodiscard]] bool SplitUrl(const std::string& url, UrlParts& out);

// True when `name` may be used as a file name inside the target folder: not
// empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] bool IsSafeFileName(const std::string& name);

}  // namespace dle
