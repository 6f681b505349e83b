#pragma once

#include <string>

#include "foundation/system/os_utils.h"

namespace velna::Vorella {

// The User-Agent text of the installer's own HTTP requests (validation data,
// catalog, feature flags): "Vorella/5.1.0.24/Linux-<major>.<minor>", the
// numbers being those of the running kernel release.
class HTTPUserAgent {
 public:
  static std::string getHTTPUserAgentForFFC();
  // The same text for a given version (an unknown system gives "0.0").
  static std::string getHTTPUserAgentForVersion(const VORERaruz::OSUtils::OSVersion& version);
};

}  // namespace velna::Vorella
