/*
 * Moves an http URL to https when its host is one of the two configured hosts. It finds the bounds
 * of the host, compares the whole host with the rules, and joins the untouched pieces around the
 * new one.
 */
#include "package_manager/assets/secure_host_rules.h"

#include <strings.h>

namespace velna::PackageDownloadManager {
namespace {

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The secure twin of a host: "s" after its first label.
std::string SecureTwin(const std::string& host) {
  size_t dot = host.find('.');
  // Without a dot the whole name is the first label: "mirror" becomes "mirrors".
  if (dot == std::string::npos) return host + "s";
  return host.substr(0, dot) + "s" + host.substr(dot);
}

}  // namespace

std::string ApplySecureHostRules(const std::string& url, const SecureHostRules& rules) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || !SameText(url.substr(0, schemeEnd), "http")) return url;
  size_t authorityStart = schemeEnd + 3;
  // Ends the search area here, so that an '@' or ':' in the path or query is not taken for part of
  // the authority.
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // The host sits between the user information and the port.
  size_t hostStart = authorityStart;
  // For the authority "me@host:8080" starting at 7, the '@' is at 9, so hostStart becomes 10 and
  // hostEnd 14, which leaves "host".
  size_t at = url.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= authorityStart) hostStart = at + 1;
  size_t hostEnd = url.find(':', hostStart);
  if (hostEnd == std::string::npos || hostEnd > authorityEnd) hostEnd = authorityEnd;
  std::string host = url.substr(hostStart, hostEnd - hostStart);

  std::string newHost;
  // An empty rule is switched off; without this test it would match a URL with an empty host.
  if (!rules.downloadHost.empty() && SameText(host, rules.downloadHost)) {
    newHost = SecureTwin(host);
  } else if (!rules.stagingHost.empty() && SameText(host, rules.stagingHost)) {
    newHost = host;
  } else {
    return url;
  }
  return "https://" + url.substr(authorityStart, hostStart - authorityStart) + newHost +
         url.substr(hostEnd);
}

}  // namespace velna::PackageDownloadManager
