/*
 * Takes a download address apart with libcurl's parser, filling in http and the default port where
 * the text leaves them out, and checks names meant for the target folder. For example,
 * h/a/b.zip?x=1/2 gives host h, port 80, path a/b.zip?x=1/2 and last component b.zip.
 */
#include "download_engine/url_parts.h"

#include "foundation/http/curl_url.h"

namespace dle {
using velna::curlurl::GetPart;

bool SplitUrl(const std::string& url, UrlParts& out) {
  const velna::curlurl::Handle handle = velna::curlurl::NewHandle();
  if (!handle) return false;
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  // The parser's own default scheme would be https; a URL without one is
  // plain http here.
  const std::string text = url.find("://") == std::string::npos ? "http://" + url : url;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return false;
  }
  // Filled locally and moved to out at the end, so a failure leaves the caller's record as it was.
  UrlParts parts;
  std::string scheme;
  if (!GetPart(handle.get(), CURLUPART_SCHEME, scheme)) return false;
  parts.https = scheme == "https";  // the parser gives the scheme in lower case
  if (!GetPart(handle.get(), CURLUPART_HOST, parts.host) || parts.host.empty()) return false;
  std::string port;
  if (GetPart(handle.get(), CURLUPART_PORT, port)) {
    parts.port = static_cast<uint32_t>(std::stoul(port));
  } else {
    parts.port = parts.https ? 443 : 80;
  }
  std::string path;
  GetPart(handle.get(), CURLUPART_PATH, path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Searched before the query is appended, because a "/" in the query would otherwise move the
  // cut.
  const size_t slash = path.rfind('/');
  parts.lastComponent = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string query;
  if (GetPart(handle.get(), CURLUPART_QUERY, query) && !query.empty()) {
    path += "?" + query;
  }
  parts.path = path;
  out = std::move(parts);
  return true;
}

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short in C file calls, so the file made would not bear the name
  // checked.
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace dle
