#pragma once

#include <string>

#include "standins/install_manager/nxim_product.h"
#include "standins/install_manager/nxim_stage.h"

// How the stand-in install-manager library gets a product's package into
// its stage (nxim_stage.h): downloaded from the product CDN through the
// package download manager, which extracts the entries while the engine is
// still writing the file, or extracted from the installer's media.
//
// The CDN folder of a package ("https://<product CDN host>/velna/products/
// <SAPCode>/<version>/<platform>/", see nxim_package_site.h) holds
// "<SAPCode>.zip", its signature "<SAPCode>.zip.p7s", its validation data
// "<SAPCode>.xml" and "manifest.xml" naming the last two. The stand-in
// fetches the manifest and the signature, then runs the package workflow
// that extracts while downloading (the manifest given as text) with the
// stage as its folder. The partial download stays in the stage when the
// run is cancelled or fails, so that the next run resumes it; once
// extracted, the package's signature must verify (the installer's trust
// roots, the maker's name) before anything is swapped in.
namespace nxim_standin {

// The package's address on the product CDN.
std::string PackageURL(const ProductRequest& product);

// Downloads the package into `stage` and extracts it there. 0, or the code
// of the failure: kDownloadFailed (resumable; the partial download is
// kept), kNoRoom, kDamagedPackage or kUntrustedPackage (the stage is
// emptied: the caller removes it), kWriteFailed. A stop request ends it
// with 0 and `stopped`; the partial download stays. What the package
// leaves in the stage is its tree alone.
int DownloadIntoStage(const ProductRequest& product, const HeldStage& stage,
                      StepContext& context, bool& stopped, Failure& failure);

// Extracts the ZIP at `package` (the media's) into `stage`: 0, kNoRoom or
// kDamagedPackage (the stage is emptied).
int ExtractIntoStage(const std::string& package, const HeldStage& stage, Failure& failure);

}  // namespace nxim_standin
