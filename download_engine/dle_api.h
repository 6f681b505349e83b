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
#include "download_engine/engine_settings.h"
#include "download_engine/intercept_list.h"

// Engine version logged at start.
inline constexpr const char* kDleVersion = "4.0.0.159";

// Opaque library reference; the engine only checks that it is set.
struct DLELibRef;

// One file download.
class DLEFileDownloader {
 public:
  DLEFileDownloader() = default;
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
  // 0; the handle is no longer initialised afterwards.
  dle_status stop();
  // Copies the current error record; 0.
  dle_status getErrorState(DLEErrorStruct& out) const;

  // Raises an event to the intercepts of `kind` (engine threads).
  int dispatch(IDleIntercept::InterceptType kind, const void* payload, unsigned int size) {
    return intercepts_.dispatch(kind, payload, size);
  }
  // A copy of the settings (valid after init).
  DLEEngineSettings settings() const;
  bool isInitialised() const;

 private:
  void setError(int32_t code, const std::string& message);

  mutable std::mutex mutex_;
  bool initialised_ = false;
  DLEEngineSettings settings_;
  InterceptList intercepts_;
  mutable std::mutex errorMutex_;
  DLEErrorStruct error_;
};

// Sets up the engine logger and logs the start lines; 30 when `*libRef` is
// already set (unchanged), else allocates a reference into it and returns 0.
dle_status createDLELibRef(DLELibRef** libRef);
// -3 when the reference is not set; 30 when `*handle` is already set; -1
// when the handle cannot be allocated (cleared); else a new handle and 0.
dle_status createFileDownloader(DLELibRef** libRef, DLEFileDownloader** handle);
// -3 when the handle is not set; else stops the download, destroys and
// clears the handle, and returns the stop result.
dle_status closeFileDownloader(DLEFileDownloader** handle);
// Logs the end line and releases the engine logger; -3 when the reference
// is not set; else frees and clears it, 0.
dle_status releaseDLELibRef(DLELibRef** libRef);
