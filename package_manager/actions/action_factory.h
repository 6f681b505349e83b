#pragma once

#include <memory>
#include <string>

#include "package_manager/actions/action_base.h"

namespace velna::PackageDownloadManager {

// Makes actions from their XML ("//action/name" picks the kind; "extract",
// compared exactly, is the only one).
class ActionFactory {
 public:
  virtual ~ActionFactory() = default;

  // A new, initialised action, or null when the XML does not parse, has no
  // name, names no known action or fails to initialise.
  virtual std::unique_ptr<ActionBase> create(const std::string& actionXml);
};

}  // namespace velna::PackageDownloadManager
