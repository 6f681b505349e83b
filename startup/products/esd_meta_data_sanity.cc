// The configuration sanity check of the product list.

#include "foundation/logging/util_log.h"
#include "startup/config/config_xml.h"
#include "startup/config/https_url.h"
#include "startup/config/service_hosts.h"
#include "startup/products/esd_meta_data.h"

namespace {

constexpr const char* kComponent = "ESDProductData";
constexpr int32_t kPackageDownloadMode = 6;

}  // namespace

bool ESDMetaData::runSanityCheck(int32_t mode) {
  // A product description that exists but could not be read must not turn
  // into a run over an empty product.
  if ((mode == 0 || mode == 4 || mode == 5) && readFailed_) {
    VORERaruz::UtilLog(50, kComponent,
                       "Sanity check failed as the product description could not be read");
    return false;
  }
  if (mode != kPackageDownloadMode) return true;
  if (packageInfo == nullptr) {
    VORERaruz::UtilLog(50, kComponent,
                       "Sanity check failed as head download url is not whitelisted");
    return false;
  }

  const velna::config::ServiceHosts hosts =
      config != nullptr ? config->getServiceHosts() : velna::config::ServiceHosts::Defaults();
  // The addresses come from data embedded in the disk image: each is parsed
  // and its host compared whole, so neither a longer host name nor user
  // information in front of an allowed name gets through.
  if (!velna::config::IsHttpsUrlOnHost(packageInfo->headUrl, hosts.packageDownload)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Sanity check failed as head download url is not whitelisted");
    return false;
  }
  if (!velna::config::IsHttpsUrlOnHost(packageInfo->downloadUrl, hosts.packageDownload)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Sanity check failed as download url is not whitelisted");
    return false;
  }
  if (!velna::config::IsHttpsUrlOnHost(packageInfo->adminConsoleUrl, hosts.adminConsole)) {
    VORERaruz::UtilLog(40, kComponent,
                       "Sanity check failed as admin console url is not whitelisted");
    packageInfo->adminConsoleUrl =
        hosts.adminConsole.empty() ? std::string() : "https://" + hosts.adminConsole.front();
  }
  return true;
}
