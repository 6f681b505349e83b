/*
 * Splits and joins URLs as plain text, without decoding escapes or touching the network. Query and
 * fragment are cut off before a path is searched for slashes, and the slashes of "://" are told
 * apart from those of the path.
 */
#include "package_manager/workflow/asset_urls.h"

#include <strings.h>

namespace velna::PackageDownloadManager {

namespace {

// The URL without "?query" and "#fragment".
std::string WithoutQuery(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Offset just after "scheme://", or 0 when there is none.
size_t AfterScheme(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || url.find_first_of("/?#") < colon) return 0;
  return colon + 3;
}

}  // namespace

bool IsHttpsURL(const std::string& url) {
  constexpr char kPrefix[] = "https://";
  constexpr size_t kLength = sizeof kPrefix - 1;
  if (url.size() <= kLength || strncasecmp(url.c_str(), kPrefix, kLength) != 0) return false;
  const char first = url[kLength];
  // A delimiter right after the prefix means an empty host. A NUL is refused because C string
  // functions would see a shorter URL.
  return first != '/' && first != '?' && first != '#' && url.find('\0') == std::string::npos;
}

std::string FolderOfURL(const std::string& url) {
  const std::string path = WithoutQuery(url);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash < AfterScheme(path)) return url;
  return path.substr(0, slash);
}

std::string ResolveAgainstFolder(const std::string& folder, const std::string& path) {
  if (AfterScheme(path) != 0) return path;
  std::string base = folder;
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  return base + "/" + path.substr(start);
}

bool IsPlainFileName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool FileNameFromURL(const std::string& url, std::string& name) {
  const std::string path = WithoutQuery(url);
  const size_t slash = path.rfind('/');
  std::string candidate = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos && slash + 1 <= AfterScheme(path)) candidate.clear();
  if (!IsPlainFileName(candidate)) return false;
  name = candidate;
  return true;
}

}  // namespace velna::PackageDownloadManager
