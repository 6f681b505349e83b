#pragma once

// The download engine's handle interface. A client creates one library
// reference per process, then one handle per file download:
//
//   createDLELibRef -> createFileDownloader -> addDLEIntercept ... -> init
//   -> setPreference ... -> stop -> closeFileDownloader -> releaseDLELibRef
//
// No function throws; every one returns a dle_status (dle_records.h).
// Handle operations may come from any client thread and serialise on the
// handle's mutex, except getErrorState, which copies under its own lock.

#include <memory>
#include <mutex>

#include "download_engine/dle_records.h"
#include "download_engine/engine/engine_timing.h"
#include "download_engine/engine_settings.h"

class FileDownloadManager;

// Engine version logged at start.
inline constexpr const char* kDleVersion = "4.0.0.159";

// Opaque library reference; the engine only checks that it is set.
struct DLELibRef;

// One file download.
class DLEFileDownloader {
 public:
  // `timing` holds the engine's waits and limits (tests shorten them).
  explicit DLEFileDownloader(const EngineTiming& timing = EngineTiming());
  ~DLEFileDownloader();
  DLEFileDownloader(const DLEFileDownloader&) = delete;
  DLEFileDownloader& operator=(const DLEFileDownloader&) = delete;

  // 0 initialised; 30 already initialised; -1 input refused (empty URL, no
  // usable file name, unusable URL).
  dle_status init(const DLEInputStruct& input);
  // Always 0; a null object records error -10 "target object is null".
  dle_status addDLEIntercept(IDleIntercept::InterceptType kind, IDleIntercept* intercept);
  // -4 not initialised (error -10); else 0 after copying the preferences.
  dle_status setPreference(const DLEPrefStruct& preferences);
  // 0 with the remote size and whether the download can run in segments;
  // -4 not initialised; -2 the HEAD request or the range check failed.
  dle_status getRemoteFileInfo(uint64_t& size, uint8_t& segmentable);
  // Starts the download on the engine's threads and returns. -4 not
  // initialised; 30 already running; -1 preparation or threads failed; -2
  // no plan could be made; 0 started.
  dle_status start();
  // -4 not initialised; 10 not running; 0 paused (every transfer has left).
  dle_status pause();
  // -4 not initialised; 0 (also when not paused); -2 the ETag could not be
  // fetched; -999 the file changed on the server.
  dle_status resume();
  // Ends the download (joining every engine thread); 0. The handle is no
  // longer initialised afterwards. May come from another thread while
  // getRemoteFileInfo, start or resume waits for the server: their request
  // (HEAD, range probe, ETag check) is cancelled at once and they fail.
  dle_status stop();
  // Copies the current error record; 0.
  dle_status getErrorState(DLEErrorStruct& out) const;

  // Raises an event to the intercepts of `kind` (engine threads).
  int dispatch(IDleIntercept::InterceptType kind, const void* payload, unsigned int size);
  // A copy of the settings (valid after init).
  DLEEngineSettings settings() const;
  bool isInitialised() const;
  // The download itself (tests).
  FileDownloadManager& manager() { return *manager_; }

 private:
  std::unique_ptr<FileDownloadManager> manager_;
};

// Sets up the engine logger and logs the start lines; 30 when `*libRef` is
// already set (unchanged), else allocates a reference into it and returns 0.
dle_status createDLELibRef(DLELibRef** libRef);
// -3 when the reference is not set; 30 when `*handle` is already set; -1
// when the handle cannot be allocated (cleared); else a new handle and 0.
// `timing` holds the new download's waits and limits (tests shorten them).
dle_status createFileDownloader(DLELibRef** libRef, DLEFileDownloader** handle,
                                const EngineTiming& timing = EngineTiming());
// -3 when the handle is not set; else stops the download, destroys and
// clears the handle, and returns the stop result.
dle_status closeFileDownloader(DLEFileDownloader** handle);
// Logs the end line and releases the engine logger; -3 when the reference
// is not set; else frees and clears it, 0.
dle_status releaseDLELibRef(DLELibRef** libRef);
