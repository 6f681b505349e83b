/*
 * Puts a product package's files on a test HTTP server and later adds up, from that server's
 * request log, how many bytes clients asked for. The path returned by the first function is what
 * the second matches requests against.
 */
#include "standins/install_manager/nxim_cdn_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "standins/install_manager/nxim_package_site.h"

namespace nxim_testing {

std::string PublishProductPackage(velna::testing::TestHttpServer& cdn,
                                  const std::string& folder, const std::string& sapCode,
                                  const std::string& version,
                                  const std::function<void(const std::string&)>& sign,
                                  const velna::testing::HttpFaults& faults) {
  const std::string zip = folder + "/" + sapCode + ".zip";
  std::string error;
  EXPECT_TRUE(nxim_standin::WritePackageSite(zip, error)) << error;
  // Signing comes before the loop because file_size throws for a missing file, and the ".p7s" must
  // exist by then.
  if (sign) sign(zip);
  const std::string base = "/velna/products/" + sapCode + "/" + version + "/linux-64/";
  for (const std::string& name : {sapCode + ".zip", sapCode + ".zip.p7s", sapCode + ".xml",
                                  std::string("manifest.xml")}) {
    velna::testing::HttpResponse file;
    file.bodyFile = folder + "/" + name;
    file.etag =
        "\"" + name + "-" + std::to_string(std::filesystem::file_size(file.bodyFile)) + "\"";
    // The sidecar files are served without faults, so only the package transfer is disturbed.
    if (name == sapCode + ".zip") file.faults = faults;
    cdn.SetRoute(base + name, file);
  }
  return base + sapCode + ".zip";
}

long long BytesRequested(const velna::testing::TestHttpServer& cdn, const std::string& path,
                         size_t from, long long size) {
  const std::vector<velna::testing::HttpRequestRecord> requests = cdn.Requests();
  long long total = 0;
  for (size_t i = from; i < requests.size(); ++i) {
    if (requests[i].path != path || requests[i].method != "GET") continue;
    const std::string range = requests[i].Header("Range");
    long long first = 0;
    long long last = size - 1;
    // An open range such as "bytes=900-" sets only `first`, and `last` keeps the end of the file.
    if (!range.empty() && sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) < 1) continue;
    // With size 1000, "bytes=900-1999" is cut to 999 and counts 100 bytes.
    total += std::min(last, size - 1) - first + 1;
  }
  return total;
}

}  // namespace nxim_testing
