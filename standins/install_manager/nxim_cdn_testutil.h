#pragma once

#include <functional>
#include <string>

#include "testing/http/test_http_server.h"

// Test support: product packages on a loopback server playing the stand-in
// product CDN for the stand-in install-manager library.
namespace nxim_testing {

// Serves the product package <folder>/<sapCode>.zip on `cdn` as the stand-in
// product CDN does, below /velna/products/<sapCode>/<version>/linux-64/: the
// package (with `faults`), its signature (made by `sign`), its validation
// data and its manifest (nxim_package_site.h). Returns the package's path on
// the server.
std::string PublishProductPackage(velna::testing::TestHttpServer& cdn,
                                  const std::string& folder, const std::string& sapCode,
                                  const std::string& version,
                                  const std::function<void(const std::string&)>& sign,
                                  const velna::testing::HttpFaults& faults = {});

// The bytes the requests for `path` since request number `from` of the log
// asked for (a request without a range asks for `size`).
long long BytesRequested(const velna::testing::TestHttpServer& cdn, const std::string& path,
                         size_t from, long long size);

}  // namespace nxim_testing
