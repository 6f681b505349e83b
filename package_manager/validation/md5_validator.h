/*
 * Plugs MD5 into ValidatorBase, which handles the validation file and the splitting into segments
 * and calls these overrides for the digests.
 */
#pragma once

#include "package_manager/validation/validator_base.h"

namespace velna::PackageDownloadManager {

// Validation data of algorithm "TYPE1": MD5 digests (OpenSSL EVP).
class MD5Validator : public ValidatorBase {
 public:
  // Passed to the base, which writes it as the `algorithm` element.
  static constexpr char kAlgorithmName[] = "TYPE1";

  MD5Validator();
  bool getSignatureStringOfData(const unsigned char* bytes, uint64_t count,
                                std::string& out) override;
  bool getSignatureOfData(const unsigned char* bytes, uint64_t count, unsigned char* out,
                          unsigned int& outLength) override;
};

}  // namespace velna::PackageDownloadManager
