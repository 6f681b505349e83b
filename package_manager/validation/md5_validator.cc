/*
 * Computes MD5 digests for ValidatorBase, as raw bytes or as the lower-case hex text that is
 * stored and compared. The string form calls the raw form and then the base's hex conversion.
 */
#include "package_manager/validation/md5_validator.h"

#include <openssl/evp.h>

#include "foundation/logging/log_level.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {

MD5Validator::MD5Validator() : ValidatorBase(kValidatorMD5, kAlgorithmName) {}

bool MD5Validator::getSignatureOfData(const unsigned char* bytes, uint64_t count,
                                      unsigned char* out, unsigned int& outLength) {
  if (out == nullptr || (bytes == nullptr && count != 0)) return false;
  // Zero bytes may come with a null pointer; this gives OpenSSL a valid address, so empty input
  // still has a digest.
  static const unsigned char kEmpty = 0;
  unsigned int length = 0;
  if (EVP_Digest(bytes ? bytes : &kEmpty, count, out, &length, EVP_md5(), nullptr) != 1) {
    return false;
  }
  // Set only after success, so a failure leaves the caller's length alone.
  outLength = length;
  return true;
}

bool MD5Validator::getSignatureStringOfData(const unsigned char* bytes, uint64_t count,
                                            std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!getSignatureOfData(bytes, count, digest, length)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, "", "Failed in calling getSignatureStringOfData");
    return false;
  }
  // Sixteen digest bytes make 32 hex digits, plus the terminator.
  char hex[33];
  if (!getHashValueInHex(digest, length, hex, sizeof hex)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, "", "Failed in calling getHashValueInHex");
    return false;
  }
  out = hex;
  return true;
}

}  // namespace velna::PackageDownloadManager
