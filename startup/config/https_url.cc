/*
 * Decides whether a text is an https address of a strict form and, on request, whether its host
 * and port are on a list. The address is cut down to its authority, and that piece and the list
 * entries go through the same splitter, so both sides are compared with the default port filled
 * in.
 */
#include "startup/config/https_url.h"

#include "startup/config/service_hosts.h"

namespace velna::config {
namespace {

constexpr int kDefaultHttpsPort = 443;

struct Authority {
  std::string host;
  int port = kDefaultHttpsPort;
};

// "name" or "name:port" as IsValidServiceHost accepts it.
bool ParseAuthority(const std::string& text, Authority& out) {
  if (!IsValidServiceHost(text)) return false;
  const size_t colon = text.find(':');
  out.host = text.substr(0, colon);
  out.port = kDefaultHttpsPort;
  if (colon != std::string::npos) out.port = std::stoi(text.substr(colon + 1));
  return true;
}

// The authority of an https address of the accepted form.
bool ParseHttpsUrl(const std::string& url, Authority& authority) {
  static const std::string kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  // The unsigned cast matters: where char is signed, a byte such as 0xC3 would be negative and
  // count as a blank.
  for (const char c : url) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  const size_t start = kScheme.size();
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // IsValidServiceHost refuses "@", "[" and anything else outside a plain
  // host name and port.
  return ParseAuthority(url.substr(start, end - start), authority);
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
  Authority authority;
  return ParseHttpsUrl(url, authority);
}

bool IsHttpsUrlOnHost(const std::string& url, const std::vector<std::string>& hosts) {
  Authority authority;
  if (!ParseHttpsUrl(url, authority)) return false;
  for (const std::string& entry : hosts) {
    Authority allowed;
    // An entry that does not parse is skipped and the later ones still count.
    if (!ParseAuthority(entry, allowed)) continue;
    if (allowed.host == authority.host && allowed.port == authority.port) return true;
  }
  return false;
}

}  // namespace velna::config
