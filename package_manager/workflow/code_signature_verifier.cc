/*
 * Accepts a file when its certificate name chain can be read and passes the maker check; an empty
 * path or failed read refuses it.
 */
#include "package_manager/workflow/code_signature_verifier.h"

#include "foundation/codesign/crypt_utils.h"

namespace velna::PackageDownloadManager {

bool CodeSignatureVerifier::verifyFile(const std::string& path) {
  std::string chain;
  if (path.empty() || VORERaruz::CryptUtils::GetFileDSCANameChain(path, chain) != 0) {
    return false;
  }
  return VORERaruz::CryptUtils::VerifyVelnaChainCertificate(chain);
}

}  // namespace velna::PackageDownloadManager
