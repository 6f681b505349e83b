/*
 * Turns a workflow type into the ordered list of states for one run. The constructor fills the
 * table, generateWorkflow reads the type from its context, and the lookup copies the matching list
 * into executionList_, where getStateMachineForExecution exposes it. Each list in the table ends
 * with kStateDone.
 */
#include "package_manager/workflow/pdm_workflow_generator.h"

#include "package_manager/workflow/asset_global_data.h"

namespace velna::PackageDownloadManager {

bool WorkflowGeneratorBase::generateWorkflow(void* context) { return context != nullptr; }

PDMWorkflowGenerator::PDMWorkflowGenerator()
    : listsByType_{
          {0,
           {kStateManifestDownload, kStateManifestParse, kStateValidationDownload,
            kStateValidationParse, kStateAssetDownload, kStateAssetActions, kStateDone}},
          {1, {kStateAssetDownload, kStateSignatureCheck, kStateDone}},
          {2,
           {kStateManifestParse, kStateValidationDownload, kStateValidationParse,
            kStateDownloadedBitsCheck, kStateAssetDownload, kStateAssetActions, kStateDone}},
          {3,
           {kStateManifestParse, kStateValidationDownload, kStateValidationParse,
            kStateDownloadedBitsCheck, kStateStartExtraction, kStateAssetDownload,
            kStateWaitForExtraction, kStateAssetActions, kStateDone}},
      } {}

bool PDMWorkflowGenerator::generateWorkflow(void* context) {
  if (!WorkflowGeneratorBase::generateWorkflow(context)) return false;
  // The cast is unchecked, so the context must really point to an AssetGlobalData.
  return generateWorkflowForType(static_cast<AssetGlobalData*>(context)->workflowType());
}

bool PDMWorkflowGenerator::generateWorkflowForType(uint32_t workflowType) {
  const auto found = listsByType_.find(workflowType);
  if (found == listsByType_.end()) {
    // Clearing drops the list of an earlier call. The result is true here too, so only the empty
    // list tells that the type is unknown.
    executionList_.clear();
  } else {
    executionList_ = found->second;
  }
  return true;
}

}  // namespace velna::PackageDownloadManager
