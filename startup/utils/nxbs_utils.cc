#include "startup/utils/nxbs_utils.h"

#include "foundation/files/file_utils.h"
#include "foundation/http/http_connector.h"
#include "foundation/logging/util_log.h"
#include "startup/config/service_hosts.h"

namespace NXBSUtils {

int checkNetworkConnection(const std::string& proxyUser, const std::string& proxyPassword) {
  return checkNetworkConnection(proxyUser, proxyPassword,
                                velna::config::LoadServiceHosts().networkCheck);
}

int checkNetworkConnection(const std::string& proxyUser, const std::string& proxyPassword,
                           const std::string& host) {
  VORERaruz::HTTPRequest request;
  request.baseUrl = "https://" + host + "/";
  request.method = "GET";
  request.timeout = 60;
  VORERaruz::HTTPConnector connector;
  // An empty user name is refused by the connector: the request then goes
  // out without proxy credentials, as it should.
  (void)connector.setProxyCredentials(proxyUser, proxyPassword);
  std::string body;
  return connector.sendHTTPRequest(request, nullptr, body);
}

bool getZIZIFolderPath(std::string& out) {
  // On this platform the user's application data folder is the XDG data
  // folder of the console user, which stands in for "home + Application
  // Support".
  std::string folder;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserAppSupportFolder,
                                              folder)) {
    VORERaruz::UtilLog(10, "NXBSUtils", "Failed in getting path for user home");
    return false;
  }
  out = folder + "/Velna/ZIZI/";
  return true;
}

}  // namespace NXBSUtils
