#include "download_engine/dle_api.h"

#include <new>

#include "download_engine/engine_log.h"

struct DLELibRef {
  int token = 1;
};

DLEFileDownloader::~DLEFileDownloader() = default;

dle_status DLEFileDownloader::init(const DLEInputStruct& input) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialised_) {
    dle::LogInfo("FileDownloadManager::init : already initialized");
    return 30;
  }
  DLEEngineSettings settings;
  if (!settings.initFromInput(input)) return -1;
  settings_ = std::move(settings);
  initialised_ = true;
  dle::LogInfo("The file to be downloaded is %s", settings_.serverFullPath.c_str());
  dle::LogInfo("Going to download the file at %s/%s", input.targetFolder.c_str(),
               settings_.targetFileName.c_str());
  return 0;
}

dle_status DLEFileDownloader::addDLEIntercept(IDleIntercept::InterceptType kind,
                                              IDleIntercept* intercept) {
  if (intercept == nullptr) {
    setError(kDleErrInvalidCall, "target object is null");
    dle::LogError("DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return 0;
  }
  intercepts_.add(kind, intercept);
  return 0;
}

dle_status DLEFileDownloader::setPreference(const DLEPrefStruct& preferences) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) {
    setError(kDleErrInvalidCall, "download yet not initialized");
    return -4;
  }
  settings_.copyPreferences(preferences);
  return 0;
}

dle_status DLEFileDownloader::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  initialised_ = false;
  return 0;
}

dle_status DLEFileDownloader::getErrorState(DLEErrorStruct& out) const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  out = error_;
  return 0;
}

DLEEngineSettings DLEFileDownloader::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

bool DLEFileDownloader::isInitialised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialised_;
}

void DLEFileDownloader::setError(int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  error_ = DLEErrorStruct();
  error_.errorCode = code;
  error_.message = message;
  error_.resumable = 1;
}

dle_status createDLELibRef(DLELibRef** libRef) {
  dle::SetUpEngineLogger();
  dle::LogInfo("*******************start of Download****************");
  dle::LogInfo("GDE Version is %s", kDleVersion);
  if (libRef == nullptr) return -3;
  if (*libRef != nullptr) {
    dle::LogInfo("lib ref already initialized");
    return 30;
  }
  *libRef = new (std::nothrow) DLELibRef();
  return *libRef ? 0 : -1;
}

dle_status createFileDownloader(DLELibRef** libRef, DLEFileDownloader** handle) {
  if (libRef == nullptr || *libRef == nullptr || handle == nullptr) {
    dle::LogError("createFileDownloader: invalid param");
    return -3;
  }
  if (*handle != nullptr) return 30;
  *handle = new (std::nothrow) DLEFileDownloader();
  if (*handle == nullptr) {
    dle::LogError("failed to create file downloader");
    return -1;
  }
  return 0;
}

dle_status closeFileDownloader(DLEFileDownloader** handle) {
  if (handle == nullptr || *handle == nullptr) {
    dle::LogError("closeFileDownloader: invalid param");
    return -3;
  }
  const dle_status result = (*handle)->stop();
  delete *handle;
  *handle = nullptr;
  return result;
}

dle_status releaseDLELibRef(DLELibRef** libRef) {
  dle::LogInfo("*******************End****************\n\n");
  dle::ReleaseEngineLogger();
  if (libRef == nullptr || *libRef == nullptr) return -3;
  delete *libRef;
  *libRef = nullptr;
  return 0;
}
