/*
 * Builds the User-Agent text from fixed product constants and a kernel version that is either
 * passed in or read from the running system.
 */
#include "package_manager/http_user_agent.h"

#include "foundation/strings/string_utils.h"

namespace velna::Vorella {

namespace {
constexpr char kProductName[] = "Vorella";
constexpr char kProductVersion[] = "5.1.0.24";
constexpr char kPlatformName[] = "Linux";
}  // namespace

std::string HTTPUserAgent::getHTTPUserAgentForVersion(
    const VORERaruz::OSUtils::OSVersion& version) {
  std::string major;
  std::string minor;
  ::StringUtils::LongToNativeString(version.major, major);
  ::StringUtils::LongToNativeString(version.minor, minor);
  return std::string(kProductName) + "/" + kProductVersion + "/" + kPlatformName + "-" + major +
         "." + minor;
}

std::string HTTPUserAgent::getHTTPUserAgentForFFC() {
  VORERaruz::OSUtils::OSVersion version;
  // A failed query may have left partly filled fields, so the version is reset and the text ends
  // in "Linux-0.0" instead of the request failing.
  if (!VORERaruz::OSUtils::GetCurrentOSVersion(version))
    version = VORERaruz::OSUtils::OSVersion{};
  return getHTTPUserAgentForVersion(version);
}

}  // namespace velna::Vorella
