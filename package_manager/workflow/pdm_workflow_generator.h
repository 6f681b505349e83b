#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace velna::PackageDownloadManager {

// States of a package download, in the numbering the state lists use.
enum PDMState : int32_t {
  kStateManifestDownload = 0,
  kStateManifestParse = 1,
  kStateValidationDownload = 2,
  kStateValidationParse = 3,
  kStateDownloadedBitsCheck = 4,
  kStateStartExtraction = 5,
  kStateAssetDownload = 6,
  kStateWaitForExtraction = 7,
  kStateSignatureCheck = 8,
  kStateAssetActions = 9,
  kStateDone = 10,
};

// Holds the list of states of one run.
class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // Fills the list for `context`; the base only checks that it is not null.
  virtual bool generateWorkflow(void* context);
  const std::vector<int32_t>& getStateMachineForExecution() const { return executionList_; }

 protected:
  std::vector<int32_t> executionList_;
};

// The state lists by workflow type. `generateWorkflow` takes the manager's
// AssetGlobalData (whose workflow type picks the list); a type without a
// list gets an empty one, so its run ends at once.
class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  bool generateWorkflow(void* context) override;
  // The list of one workflow type (empty for an unknown type).
  bool generateWorkflowForType(uint32_t workflowType);

 private:
  std::map<uint32_t, std::vector<int32_t>> listsByType_;
};

}  // namespace velna::PackageDownloadManager
