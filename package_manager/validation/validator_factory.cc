/*
 * Creates the validator that matches the algorithm named in a validation data file. createFromPath
 * reads only that name, passes it to createFromType and lets the new validator read the same file
 * again for its sizes and digests. A caller gets a filled validator or null.
 */
#include "package_manager/validation/validator_factory.h"

#include "foundation/logging/log_level.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/validation/md5_validator.h"
#include "package_manager/validation/validation_limits.h"

namespace velna::PackageDownloadManager {

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromPath(const std::string& path) {
  std::string algorithm;
  {
    VORERaruz::XMLParser parser;
    // The limit has to be set before the document is loaded, or it would not apply to it.
    parser.setMaxDocumentSize(kMaxValidationDataSize);
    if (!parser.initWithXMLPath(path)) return nullptr;
    if (!parser.stringValueForXQuery("//validationInfo/algorithm", algorithm)) return nullptr;
  }
  std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
  if (!validator) return nullptr;
  if (!validator->initialize(path)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, "ValidatorFactory", "Validator could not be initialized");
    return nullptr;
  }
  return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromType(const std::string& algorithm) {
  if (algorithm == MD5Validator::kAlgorithmName) return std::make_unique<MD5Validator>();
  PdmLog(zizi::LOG_LEVEL_ERROR, "ValidatorFactory", "Validator type (%s) is not defined",
         algorithm.c_str());
  return nullptr;
}

}  // namespace velna::PackageDownloadManager
