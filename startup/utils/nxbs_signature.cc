// The code-signature check of NXBSUtils.

#include "foundation/codesign/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "startup/utils/nxbs_utils.h"

namespace NXBSUtils {

bool verifyFileSignature(const std::string& path) {
  if (!VORERaruz::FileUtils::PathExists(path)) return false;
  std::string chain;
  // A nonzero result, as for an unsigned file, counts as not verified.
  if (VORERaruz::CryptUtils::GetFileDSCANameChain(path, chain) != 0) return false;
  // A readable signature is not enough; the chain must also be the maker's.
  return VORERaruz::CryptUtils::VerifyVelnaChainCertificate(chain);
}

}  // namespace NXBSUtils
