/*
 * Carries out one state of a package run per call of execute, working on the AssetDownloadManager
 * passed as the context. A finished state goes through doStateCompleteWork, which stores what
 * later states need and moves the state executor on. A state still in progress just returns, and
 * execute has to be called for it again. The parse states read what the downloads before them left
 * in the operation folder, and they provide the URLs, file name and validator that the asset
 * download uses. Failures go to the manager, and the executor is not moved on.
 */
#include "package_manager/workflow/pdm_workflow_manager.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "download_engine/engine_settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/log_level.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/http_user_agent.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/validation/validation_limits.h"
#include "package_manager/workflow/asset_urls.h"

namespace velna::PackageDownloadManager {

namespace {

constexpr char kComponent[] = "PDMWorkflowManager";
constexpr char kManifestFileName[] = "manifest.xml";
constexpr char kValidationFileName[] = "validation.xml";
// Manifests come from the network; they list a handful of assets.
constexpr size_t kMaxManifestSize = 4u * 1024u * 1024u;

// The text is passed on even when the format has no %s, as printf-style formatting ignores surplus
// arguments.
void Log(int level, const char* format, const char* text = "") {
  PdmLog(level, kComponent, format, text);
}

// Works on a copy because AppendPath changes its argument. An empty result means that the parts
// could not be joined, and checkDownloadedBits tests for it before it touches a file.
std::string JoinPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!VORERaruz::FileUtils::AppendPath(path, name)) return std::string();
  return path;
}

}  // namespace

void PDMWorkflowManager::execute(int state, void* context) {
  // Both fields must be set before any helper runs: doStateCompleteWork and updatePDMProgress
  // choose their work by currentState_, and the helpers reach the run through manager_.
  currentState_ = state;
  manager_ = static_cast<AssetDownloadManager*>(context);
  if (manager_ == nullptr) return;
  PDMErrorStruct error;
  switch (state) {
    case kStateManifestDownload:
      downloadStep(Download::kManifest);
      break;
    case kStateManifestParse:
      if (parseAssetInfoFromManifest(manager_, error)) {
        doStateCompleteWork(manager_);
      } else {
        manager_->setPDMInErrorState(error, false);
      }
      break;
    case kStateValidationDownload:
      downloadStep(Download::kValidation);
      break;
    case kStateValidationParse:
      if (parseValidationInfoForAsset(manager_, error)) {
        doStateCompleteWork(manager_);
      } else {
        manager_->setPDMInErrorState(error, false);
      }
      break;
    case kStateDownloadedBitsCheck:
      checkDownloadedBits();
      break;
    case kStateStartExtraction:
      startOverlappedExtraction();
      break;
    case kStateAssetDownload:
      downloadStep(Download::kAsset);
      break;
    case kStateWaitForExtraction:
      waitForExtraction();
      break;
    case kStateSignatureCheck:
      checkSignature();
      break;
    case kStateAssetActions:
      runAssetActions();
      break;
    case kStateDone:
      manager_->doCompleteWorkForWorkflow();
      doStateCompleteWork(manager_);
      break;
    default:
      PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Unknown state %d received by PDM workflow Manager",
             state);
      break;
  }
}

// For failures described by a code alone. Callers return right after it, since doStateCompleteWork
// would move the run on to its next state.
void PDMWorkflowManager::fail(int32_t code) {
  manager_->setPDMInErrorState(PDMErrorStruct(code, 0, std::string()), false);
}

// Passes over the coming states as long as they are in `skipped`, and stops at the first that is
// not, so the order within `skipped` does not matter. After the bits check, type 2 passes over
// state 6 and type 3 over 5, 6 and 7, and both stop at 9. The completion work of a skipped state
// is not done, so the caller has to do what is needed of it.
void PDMWorkflowManager::skipStates(std::initializer_list<int> skipped) {
  StateExecutor& executor = manager_->getStateExecutor();
  int next = 0;
  while (executor.getCurrentState(next) == 0 &&
         std::find(skipped.begin(), skipped.end(), next) != skipped.end()) {
    executor.moveToNextStateForOutput(0);
  }
}

// ---- Downloads ----

void PDMWorkflowManager::initializeDownload(Download kind) {
  AssetDownloadManager& m = *manager_;
  FileDownloader& downloader = m.fileDownloader();
  DLEPrefStruct preferences = m.input().preferences;
  // The descriptions of a package come in one stream of a size nothing
  // states: they are bounded like any document.
  DLEPrefStruct document = preferences;
  // `document` is a copy, so the single stream and the limit below do not reach the asset, which
  // keeps the caller's preferences.
  document.singleStream = 1;
  // A limit of 0 counts as none set. The lower value wins: with a documentLimit of 4 MB, 0 and 10
  // MB both become 4 MB, while 1 MB stays.
  if (document.maxStreamBytes == 0 || document.maxStreamBytes > m.options().documentLimit) {
    document.maxStreamBytes = m.options().documentLimit;
  }
  bool ok = true;
  switch (kind) {
    case Download::kManifest:
      ok = downloader.initialize(m.manifestURL, m.operationFolder, kManifestFileName, "");
      (void)downloader.setValidator(nullptr);
      downloader.setDownloadPreferences(document);
      break;
    case Download::kValidation:
      ok = downloader.initialize(m.validationURL, m.operationFolder, kValidationFileName, "");
      if (m.input().assetInfo.sendUserAgent) {
        // Header names are case-insensitive in HTTP but not as keys here. A caller's "user-agent"
        // would stay beside the new entry and two headers would be sent, so each spelling is
        // removed first.
        std::erase_if(document.extraHeaders, [](const auto& header) {
          return strcasecmp(header.first.c_str(), "User-Agent") == 0;
        });
        document.extraHeaders["User-Agent"] =
            velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC();
      }
      (void)downloader.setValidator(nullptr);
      downloader.setDownloadPreferences(document);
      break;
    case Download::kAsset:
      ok = downloader.initialize(m.assetURL, m.operationFolder, m.fileName,
                                 m.input().assetInfo.headRequestURL);
      (void)downloader.setValidator(nullptr);
      downloader.setDownloadPreferences(preferences);
      (void)downloader.setValidator(m.validator.get());
      // For a single stream the size is passed on from what is already known: the manifest's when
      // there is an asset object, otherwise the input's. An assetSize of 0 means unknown and is
      // not passed on.
      if (preferences.singleStream) {
        if (m.asset) {
          downloader.setTotalSize(static_cast<uint64_t>(m.asset->getPackageAssetSize()));
        } else if (m.input().assetInfo.assetSize != 0) {
          downloader.setTotalSize(m.input().assetInfo.assetSize);
        }
      }
      break;
  }
  // A failed set-up is reported by the download step that follows.
  if (!ok) Log(zizi::LOG_LEVEL_ERROR, "Could not set up the file download");
}

// Takes one step, chosen by the downloader's state, and does not wait for the download. True means
// only that nothing has failed, so the caller has to test for kComplete itself.
bool PDMWorkflowManager::handleDownloadOfFile(FileDownloader& downloader) {
  switch (downloader.getCurrentState()) {
    case FileDownloader::kNew:
    case FileDownloader::kHandleCreated:
    case FileDownloader::kEngineInitialized:
      return downloader.performPreDownloadSteps();
    case FileDownloader::kReady:
      return downloader.start();
    case FileDownloader::kDownloading:
      updatePDMProgress(static_cast<int>(downloader.getProgressPercentage()));
      return true;
    case FileDownloader::kPaused:
    case 6:
      return true;
    case FileDownloader::kRetryableError:
    case FileDownloader::kFatalError:
      Log(zizi::LOG_LEVEL_ERROR, "Manifest file could not be downloaded");
      return false;
    case FileDownloader::kComplete:
      Log(zizi::LOG_LEVEL_INFO, "Download Complete for the file");
      return true;
    default:
      return true;
  }
}

void PDMWorkflowManager::downloadStep(Download kind) {
  FileDownloader& downloader = manager_->fileDownloader();
  // One downloader serves all downloads of a run in turn. doStateCompleteWork closes it after
  // each, so the first call in the next download state finds it uninitialized and sets it up for
  // the new file.
  if (!downloader.isDownloaderInitialized()) initializeDownload(kind);
  if (!handleDownloadOfFile(downloader)) {
    manager_->handleDownloadError();
    return;
  }
  // The state is read again because the step above may have changed it. If the download is not
  // complete, the next execute continues from here.
  if (downloader.getCurrentState() == FileDownloader::kComplete) doStateCompleteWork(manager_);
}

void PDMWorkflowManager::updatePDMProgress(int percent) {
  manager_->updateProgressForState(currentState_, percent, false);
  // Extracted bytes are reported only while the asset downloads with its tail first, and only if
  // the run has an extractor.
  if (currentState_ == kStateAssetDownload && manager_->input().preferences.tailFirst &&
      manager_->extractor() != nullptr) {
    manager_->updateExtractionProgress(manager_->extractor()->getExtractedBytes());
  }
}

// ---- Manifest and validation data ----

bool PDMWorkflowManager::parseAssetInfoFromManifest(AssetDownloadManager* manager,
                                                    PDMErrorStruct& error) {
  // Set in advance so that each early return below reports the same code. After a successful
  // parse, execute does not look at it.
  error = PDMErrorStruct(kPdmErrManifestOrValidation, 0, std::string());
  VORERaruz::XMLParser parser;
  // The limit has to be set before the document is loaded.
  parser.setMaxDocumentSize(kMaxManifestSize);
  const uint32_t type = manager->workflowType();
  // These types have no manifest download state, so no file was fetched and the text from the
  // input is parsed instead.
  if (type == kPdmWorkflowManifestText || type == kPdmWorkflowManifestTextExtracting) {
    if (!parser.initWithXMLString(manager->manifestText)) {
      Log(zizi::LOG_LEVEL_ERROR, "Could not init xml parser with download manifest XML at %s",
          manager->manifestText.c_str());
      return false;
    }
  } else if (!parser.initWithXMLPath(manager->manifestPath)) {
    Log(zizi::LOG_LEVEL_ERROR, "Could not init xml parser with download manifest file at %s",
        manager->manifestPath.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery("//manifest/version", manager->manifestVersion)) {
    Log(zizi::LOG_LEVEL_ERROR, "Could not find manifest version");
    return false;
  }
  int count = 0;
  void* nodes = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (nodes == nullptr || count <= 0) {
    Log(zizi::LOG_LEVEL_ERROR, "Could not find the asset info in manifest file");
    return false;
  }
  PackageAssetFactory* factory = manager->options().assetFactory.get();
  // Each asset in the list has to be readable and accepted. One that is not fails the whole
  // manifest, even though only the last is downloaded.
  for (int i = 0; i < count; ++i) {
    std::string assetXml;
    if (!parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(nodes, i), assetXml)) {
      Log(zizi::LOG_LEVEL_ERROR, "This asset type is not supported");
      return false;
    }
    std::unique_ptr<PackageAsset> asset =
        factory ? factory->createPackageAsset(assetXml, manager->input().assetInfo.cdnBasePath)
                : nullptr;
    if (!asset) {
      Log(zizi::LOG_LEVEL_ERROR, "This asset type is not supported");
      return false;
    }
    // A later asset of the list takes the place of an earlier one.
    manager->asset = std::move(asset);
    // Overwritten in each turn together with the asset, so the total ends as the size of the last
    // one and not as a sum.
    manager->setTotalSize(static_cast<uint64_t>(manager->asset->getPackageAssetSize()));
  }
  // Relative URLs are resolved against the package's folder; both must be
  // https.
  const std::string validationURL =
      ResolveAgainstFolder(manager->cdnFolder, manager->asset->getValidationDataPath());
  // The asset cannot be null here, as count is above zero and each turn of the loop either set it
  // or returned. These local URLs serve the https test only; doStateCompleteWork resolves them
  // again and stores them.
  const std::string assetURL =
      ResolveAgainstFolder(manager->cdnFolder, manager->asset->getAssetPath());
  if (!IsHttpsURL(validationURL) || !IsHttpsURL(assetURL)) {
    Log(zizi::LOG_LEVEL_ERROR, "The asset or its validation data is not on an https URL");
    return false;
  }
  return true;
}

bool PDMWorkflowManager::parseValidationInfoForAsset(AssetDownloadManager* manager,
                                                     PDMErrorStruct& error) {
  error = PDMErrorStruct(kPdmErrManifestOrValidation, 0, std::string());
  if (!manager->asset) return false;
  (void)manager->fileDownloader().setValidator(nullptr);
  // The downloader was given a bare pointer to the validator, so it is detached above before the
  // object is destroyed.
  manager->validator.reset();
  manager->validator = manager->validatorFactory.createFromPath(manager->validationPath);
  if (!manager->validator) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Validation data for asset sequence number %u could not be initialized",
           static_cast<unsigned>(manager->asset->getSequenceNumber()));
    return false;
  }
  // The engine's segments are the validation data's segments, so the
  // segment size must be one the engine uses without clamping it.
  const uint64_t segmentSize = manager->validator->getSegmentSize();
  // Both bounds are themselves allowed. On this and the later failures the validator is dropped
  // again, so none that was refused stays in the manager.
  if (segmentSize < DLEEngineSettings::kMinSegmentSize ||
      segmentSize > DLEEngineSettings::kMaxSegmentSize) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "The segment size %llu of the validation data cannot be downloaded",
           static_cast<unsigned long long>(segmentSize));
    manager->validator.reset();
    return false;
  }
  const int64_t assetSize = manager->asset->getPackageAssetSize();
  // The sign is tested before the cast, because a negative size would become a huge unsigned one:
  // -1 would turn into 2^64 - 1.
  if (assetSize <= 0 || manager->validator->getFileSize() != static_cast<uint64_t>(assetSize)) {
    Log(zizi::LOG_LEVEL_ERROR, "The size of asset does not match with the size in the validator");
    manager->validator.reset();
    return false;
  }
  // A name given in the input takes precedence but must be a plain file name, since it is joined
  // to the operation folder later. With none given, the name comes from the asset URL. The
  // manager's own field changes only once the name has passed.
  std::string fileName = manager->input().assetInfo.targetFileName;
  if (fileName.empty() ? !FileNameFromURL(manager->assetURL, fileName)
                       : !IsPlainFileName(fileName)) {
    Log(zizi::LOG_LEVEL_ERROR, "The asset URL %s names no usable file", manager->assetURL.c_str());
    manager->validator.reset();
    return false;
  }
  manager->fileName = fileName;
  return true;
}

// ---- The other states ----

void PDMWorkflowManager::checkDownloadedBits() {
  AssetDownloadManager& m = *manager_;
  const std::string path = JoinPath(m.operationFolder, m.fileName);
  if (m.validator && !path.empty() && m.validator->isAssetValid(path)) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Asset is already downloaded and validated at '%s'",
           path.c_str());
    // The order matters: this call moves the executor off the check state, and only then can
    // skipStates look at the states that follow. The asset's progress is credited by hand, as its
    // download state will not run.
    doStateCompleteWork(manager_);
    m.updateProgressForState(kStateAssetDownload, 100, true);
    // Nothing is downloaded, so nothing is extracted while downloading
    // either: the asset's actions work on the complete file.
    skipStates({kStateStartExtraction, kStateAssetDownload, kStateWaitForExtraction});
    return;
  }
  // A file that failed the check must not remain under the name the download will use. The result
  // is ignored because there may have been no file.
  if (!path.empty()) (void)VORERaruz::FileUtils::DeleteFileAtPath(path);
  doStateCompleteWork(manager_);
}

void PDMWorkflowManager::startOverlappedExtraction() {
  AssetDownloadManager& m = *manager_;
  // The conditions run from left to right, so the extractor is created, then initialized, then
  // started, and the first failure ends the sequence.
  if (!m.createExtractor() || !m.extractor()->initialize(m.assetURL, m.operationFolder,
                                                          m.fileName) ||
      !m.extractor()->startManager()) {
    Log(zizi::LOG_LEVEL_ERROR, "asset overlapped extraction could not be started");
    fail(kPdmErrAction);
    return;
  }
  // In the list of type 3 this state stands before the asset download, so the listener is in place
  // when the first segment is written. It is removed when that download completes.
  m.fileDownloader().setSegmentWrittenListener(m.extractor());
  doStateCompleteWork(manager_);
}

void PDMWorkflowManager::waitForExtraction() {
  OverlappedExtractor* extractor = manager_->extractor();
  if (extractor == nullptr) {
    doStateCompleteWork(manager_);
    return;
  }
  const int32_t state = extractor->getExtractorState();
  // A failed extraction ends the wait as well, and the asset's actions come next in either case.
  if (state == OverlappedExtractor::kDone || state == OverlappedExtractor::kFailed) {
    doStateCompleteWork(manager_);
    return;
  }
  // Extraction is still running: the executor stays where it is, and the next execute of this
  // state looks again.
  manager_->updateExtractionProgress(extractor->getExtractedBytes());
}

void PDMWorkflowManager::checkSignature() {
  if (manager_->validateAssetSignature(true)) {
    doStateCompleteWork(manager_);
  } else {
    fail(kPdmErrSignature);
  }
}

void PDMWorkflowManager::runAssetActions() {
  AssetDownloadManager& m = *manager_;
  const std::string name = getPackageNameFromPath(m.localPath);
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Download END %s", name.c_str());
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Extraction Start %s", name.c_str());
  if (!m.asset) {
    fail(kPdmErrAction);
    return;
  }
  int32_t actionType = 0;
  long exitCode = 0;
  // Only the result 2 counts as a failure and ends the run with kPdmErrAction. Other results let
  // it go on.
  if (m.asset->executePackageActions(actionType, exitCode) == 2) {
    fail(kPdmErrAction);
    return;
  }
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Extraction End %s", name.c_str());
  doStateCompleteWork(manager_);
}

// ---- Completion ----

void PDMWorkflowManager::doStateCompleteWork(AssetDownloadManager* manager) {
  AssetDownloadManager& m = *manager;
  // The choice rests on currentState_, the state execute was called with, so a state's results
  // must be complete before this is called.
  switch (currentState_) {
    case kStateManifestDownload:
      // The parse state reads the manifest from this path, so it must match the folder and name
      // given to the downloader in initializeDownload.
      m.manifestPath = JoinPath(m.operationFolder, kManifestFileName);
      (void)m.fileDownloader().closeDownloader();
      m.updateProgressForState(kStateManifestDownload, 100, true);
      Log(zizi::LOG_LEVEL_INFO, "DOWNLOAD_ASSET_MANIFEST done");
      break;
    case kStateManifestParse:
      // The URLs are stored only now, after the parse has found both to be https. The validation
      // download and the asset download take them from here.
      m.validationURL = ResolveAgainstFolder(m.cdnFolder, m.asset->getValidationDataPath());
      m.assetURL = ResolveAgainstFolder(m.cdnFolder, m.asset->getAssetPath());
      Log(zizi::LOG_LEVEL_INFO, "Pasring manifest state done");
      break;
    case kStateValidationDownload:
      m.validationPath = JoinPath(m.operationFolder, kValidationFileName);
      (void)m.fileDownloader().closeDownloader();
      m.updateProgressForState(kStateValidationDownload, 100, true);
      Log(zizi::LOG_LEVEL_INFO, "DOWNLOAD_ASSET_VALIDATION state done");
      break;
    case kStateValidationParse:
      // The asset learns where its file will be and where to install before the download starts,
      // so that its actions can find both later.
      m.localPath = JoinPath(m.operationFolder, m.fileName);
      m.asset->setAssetRequiredPaths(m.localPath, m.input().assetInfo.operationLocation);
      PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Download Start %s",
             getPackageNameFromPath(m.localPath).c_str());
      Log(zizi::LOG_LEVEL_INFO, "validation parsing done done");
      break;
    case kStateStartExtraction:
      Log(zizi::LOG_LEVEL_INFO, "asset overlapped extraction started");
      break;
    case kStateAssetDownload:
      (void)m.fileDownloader().closeDownloader();
      // Detached once the downloader is closed, so that the downloader does not keep a pointer to
      // the extractor after the asset is complete.
      m.fileDownloader().setSegmentWrittenListener(nullptr);
      m.updateProgressForState(kStateAssetDownload, 100, true);
      Log(zizi::LOG_LEVEL_INFO, "Asset download state done");
      break;
    case kStateWaitForExtraction:
      Log(zizi::LOG_LEVEL_INFO, "asset overlapped extraction completed");
      break;
    case kStateSignatureCheck:
      Log(zizi::LOG_LEVEL_INFO, "asset signature validation done");
      break;
    case kStateAssetActions:
      m.updateProgressForState(kStateAssetActions, 100, true);
      Log(zizi::LOG_LEVEL_INFO, "asset execution state done");
      break;
    default:
      break;
  }
  // Reached for each state, including those without a case of their own, such as kStateDone and
  // the bits check. It stands last so that the results above are stored before the executor leaves
  // the state.
  m.getStateExecutor().moveToNextStateForOutput(0);
}

// The name is used for log lines only, so a path without a file name is not treated as an error.
// An empty path, as JoinPath gives when it fails, yields an empty name.
std::string PDMWorkflowManager::getPackageNameFromPath(const std::string& path) {
  if (path.empty()) return std::string();
  std::string name = path;
  (void)VORERaruz::FileUtils::GetFileNameFromPath(path, name);
  return VORERaruz::FileUtils::RenameExtension(name, "");
}

}  // namespace velna::PackageDownloadManager
