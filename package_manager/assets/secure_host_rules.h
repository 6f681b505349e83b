#pragma once

#include <string>

namespace velna::PackageDownloadManager {

// The maker's download hosts whose plain-HTTP asset URLs are moved to
// HTTPS. Deployment values; tests and the demo give their own.
struct SecureHostRules {
  // The plain download host; its secure twin has "s" after the first label
  // ("dl.velna.com" -> "dls.velna.com").
  std::string downloadHost = "dl.velna.com";
  // The staging file host, which serves HTTPS under the same name.
  std::string stagingHost = "files-stage.velna.com";
};

// The absolute asset URL with the rules applied. Only the URL's scheme and
// host are looked at and changed, and a host matches only as a whole
// (without regard to case): an "http" URL whose host is the download host
// becomes "https" on the secure twin; one on the staging host becomes
// "https" on the same host. Every other URL, and every URL that is already
// "https", is returned unchanged. Port, path, query and user information
// stay as they are.
std::string ApplySecureHostRules(const std::string& url, const SecureHostRules& rules);

}  // namespace velna::PackageDownloadManager
