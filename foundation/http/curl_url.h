#pragma once

// libcurl's URL parser with its handle and its texts owned: one handle per
// parse, released with the owner.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace velna::curlurl {

struct HandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, HandleFree>;

// A new, empty handle (null when libcurl has no memory for it).
inline Handle NewHandle() { return Handle(curl_url()); }

// `part` of the URL in `handle` as libcurl gives it with `flags`; false
// when the URL has no such part.
inline bool GetPart(CURLU* handle, CURLUPart part, std::string& out, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return false;
  out = raw;
  curl_free(raw);
  return true;
}

}  // namespace velna::curlurl
