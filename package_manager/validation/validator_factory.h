#pragma once

#include <memory>
#include <string>

#include "package_manager/validation/validator_base.h"

namespace velna::PackageDownloadManager {

// Picks the validator for a validation data file by its algorithm.
class ValidatorFactory {
 public:
  virtual ~ValidatorFactory() = default;
  // A validator initialised from the file, or null (unreadable file, no or
  // unknown algorithm, invalid data).
  virtual std::unique_ptr<ValidatorBase> createFromPath(const std::string& path);
  // An uninitialised validator for the algorithm name ("TYPE1"), or null.
  virtual std::unique_ptr<ValidatorBase> createFromType(const std::string& algorithm);
};

}  // namespace velna::PackageDownloadManager
