/*
 * Forwards each handle operation to the FileDownloadManager that the handle owns, and creates and
 * destroys handles and the library reference. Status codes from the manager pass through
 * unchanged; events and settings go through its data() object instead. The create and close
 * functions take pointers to the caller's pointers: null means not set, so callers must start with
 * null, and closing or releasing sets it back to null.
 */
#include "download_engine/dle_api.h"

#include <new>

#include "download_engine/engine/file_download_manager.h"
#include "download_engine/engine_log.h"

struct DLELibRef {
  int token = 1;
};

DLEFileDownloader::DLEFileDownloader(const EngineTiming& timing)
    : manager_(std::make_unique<FileDownloadManager>(timing)) {}

// Defaulted here and not in the header, because unique_ptr needs the complete FileDownloadManager
// type to delete it.
DLEFileDownloader::~DLEFileDownloader() = default;

dle_status DLEFileDownloader::init(const DLEInputStruct& input) { return manager_->init(input); }

dle_status DLEFileDownloader::addDLEIntercept(IDleIntercept::InterceptType kind,
                                              IDleIntercept* intercept) {
  return manager_->addDLEIntercept(kind, intercept);
}

dle_status DLEFileDownloader::setPreference(const DLEPrefStruct& preferences) {
  return manager_->setPreference(preferences);
}

dle_status DLEFileDownloader::getRemoteFileInfo(uint64_t& size, uint8_t& segmentable) {
  return manager_->getRemoteFileInfo(size, segmentable);
}

dle_status DLEFileDownloader::start() { return manager_->runThisThread(); }

dle_status DLEFileDownloader::pause() { return manager_->pause(); }

dle_status DLEFileDownloader::resume() { return manager_->resume(); }

dle_status DLEFileDownloader::stop() { return manager_->stop(); }

dle_status DLEFileDownloader::getErrorState(DLEErrorStruct& out) const {
  return manager_->getErrorState(out);
}

int DLEFileDownloader::dispatch(IDleIntercept::InterceptType kind, const void* payload,
                                unsigned int size) {
  return manager_->data().callIntercept(kind, payload, size);
}

DLEEngineSettings DLEFileDownloader::settings() const { return manager_->data().settings(); }

bool DLEFileDownloader::isInitialised() const { return manager_->isInitialised(); }

dle_status createDLELibRef(DLELibRef** libRef) {
  // The logger is set up before the argument is checked, so calls that return -3 or 30 are logged
  // too.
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

dle_status createFileDownloader(DLELibRef** libRef, DLEFileDownloader** handle,
                                const EngineTiming& timing) {
  if (libRef == nullptr || *libRef == nullptr || handle == nullptr) {
    dle::LogError("createFileDownloader: invalid param");
    return -3;
  }
  // Overwriting a set handle would lose the only pointer to a download that may still be running.
  if (*handle != nullptr) return 30;
  *handle = new (std::nothrow) DLEFileDownloader(timing);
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
  // The result is saved first because the manager goes with the handle. The handle is destroyed
  // whatever stop returns, so a nonzero result does not mean it can be used or closed again; a
  // second close finds null and returns -3.
  const dle_status result = (*handle)->stop();
  delete *handle;
  *handle = nullptr;
  return result;
}

dle_status releaseDLELibRef(DLELibRef** libRef) {
  dle::LogInfo("*******************End****************\n\n");
  // Must follow the end line above, which still needs the logger.
  dle::ReleaseEngineLogger();
  if (libRef == nullptr || *libRef == nullptr) return -3;
  delete *libRef;
  *libRef = nullptr;
  return 0;
}
