#pragma once

#include <cstdint>
#include <string>

// What the elevated process needs to download and install the desktop
// application, taken from the product CDN's applications answer.
struct ZepApplicationsInfo {
  std::string lbsVersion;                // package version of the VIDOR application
  std::string lbsManifestUrl;            // absolute https address of its manifest
  std::string familyApplicationXml;      // the Vorella application element + the cdn element
  std::string familyApplicationVersion;  // may be empty
  int64_t totalPackageSize = 0;          // bytes of every package of both applications
};

namespace ZepApplication {

// The largest applications answer accepted (bytes).
inline constexpr size_t kMaxApplicationsXmlSize = 16u * 1024 * 1024;

// Parses the applications answer into `out` (which the call fills, possibly
// partly on failure). False, with a log line at 50 (component
// "ZepApplication"), for text that does not parse, a count of application
// elements other than two, a package without a valid size, an application
// without a name, a VIDOR manifest address that is not https, or when the
// VIDOR or Vorella data is missing. Runs on the calling thread; never throws.
bool parseApplicationsXml(ZepApplicationsInfo& out, const std::string& xml);

}  // namespace ZepApplication
