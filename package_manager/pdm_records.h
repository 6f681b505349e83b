#pragma once

// The package download manager's public records: what a client asks for
// (PDMInputStruct), what it polls (PDMProgressStruct, PDMErrorStruct) and the
// codes in them. Every record is a plain value; the manager keeps copies.

#include <cstdint>
#include <string>

#include "download_engine/dle_records.h"

namespace velna::PackageDownloadManager {

// Error codes of PDMErrorStruct::errorCode.
enum PDMErrorTypes : int32_t {
  kPdmNoError = 0,
  kPdmErrManifestOrValidation = -3,  // manifest or validation data unusable
  kPdmErrInvalidInput = -10,         // initialize refused the input
  kPdmErrNotInitialized = -40,       // result of the handle operations only
  kPdmErrFileSystem = -190,          // engine -100, -90, -80, -70
  kPdmErrOtherEngineError = -210,    // any engine code not passed through
  kPdmErrSignature = -220,           // code-signature check of the file failed
  kPdmErrAction = -230,              // an action of the asset failed
};

// The package status word, mirrored in PDMProgressStruct::status.
enum PDMStatus : uint32_t {
  kPdmStatusPausedOnRequest = 1,
  kPdmStatusPausedByError = 2,
  kPdmStatusFatal = 4,
  kPdmStatusIdle = 8,
  kPdmStatusRunning = 16,
  kPdmStatusDone = 32,
  kPdmStatusExtractionFailed = 64,
  kPdmStatusExtractionDone = 128,
};

// The most a document fetched through the manager whose size nothing states
// (a manifest, validation data, a service's XML answer) may bring: what the
// HTTP connector takes at most.
inline constexpr uint64_t kPdmMaxDocumentBytes = 64ULL * 1024 * 1024;

// Workflow types of PDMAssetInfo::workflowType.
enum PDMWorkflowType : uint32_t {
  kPdmWorkflowManifestPackage = 0,
  kPdmWorkflowSingleFile = 1,
  kPdmWorkflowManifestText = 2,
  kPdmWorkflowManifestTextExtracting = 3,
};

enum PDMInterceptType : int32_t {
  kPdmInterceptProgress = 0,  // data: the current PDMProgressStruct
  kPdmInterceptError = 1,     // data: the current PDMErrorStruct
};

// Optional client callback. Called on the manager thread with the manager
// lock held, each time the percentage rises (kind 0) and each time an error
// is recorded (kind 1); it must not call back into the handle. The result is
// ignored. `data` is valid only during the call.
class IPDMIntercept {
 public:
  virtual ~IPDMIntercept() = default;
  virtual int execute(const PDMInterceptType& kind, const void* data, unsigned int size) = 0;
};

// What to download. See PDMWorkflowType for the meaning of each type.
struct PDMAssetInfo {
  uint32_t workflowType = kPdmWorkflowSingleFile;
  std::string cdnBasePath;        // prefix for relative asset paths of a manifest
  std::string initiatorURL;       // type 0: manifest URL; type 1: file URL
  std::string headRequestURL;     // type 1: URL for HEAD requests
  std::string initiatorData;      // types 2 and 3: the manifest XML text
  std::string operationLocation;  // folder the package is delivered to
  std::string targetFileName;     // type 1: name of the file; empty: from the URL
  std::string reserved;
  uint8_t reservedFlag = 1;
  uint8_t validateSignature = 1;             // check the downloaded file's signing chain
  uint8_t sendUserAgent = 0;                 // validation request carries a User-Agent
  IPDMIntercept* clientIntercept = nullptr;  // not owned; must outlive the handle
  uint64_t assetSize = 0;                    // type 1, single stream: total for the percentage
};

struct PDMInputStruct {
  PDMAssetInfo assetInfo;
  DLEPrefStruct preferences;
};

struct PDMProgressStruct {
  int32_t percent = -1;    // -1 before the first report, then 0..100
  uint64_t totalSize = 0;  // asset size from the manifest; 0 for type 1
  uint32_t status = kPdmStatusIdle;
  uint64_t extractedBytes = 0;
};

// `message` lists "component:code" items, newest first, separated by ",";
// `url` is the URL that was being downloaded (download errors only).
struct PDMErrorStruct {
  PDMErrorStruct() = default;
  PDMErrorStruct(int32_t code, uint8_t isResumable, std::string text)
      : errorCode(code), resumable(isResumable), message(std::move(text)) {}

  int32_t errorCode = kPdmNoError;
  uint8_t resumable = 1;
  std::string message;
  std::string url;
};

}  // namespace velna::PackageDownloadManager
