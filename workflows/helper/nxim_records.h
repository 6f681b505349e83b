#pragma once

// The records exchanged with the install-manager library (NXIM.dylib), which
// the elevated copy loads at run time. Plain C layouts: the library is built
// apart from the installer and reads them by offset.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct NXIMProgressInfo;

// The library's progress callback; always answered with 0.
typedef int32_t (*NXIMProgressCallback)(const struct NXIMProgressInfo* info);

// One request: ten 8-byte fields, zero-filled before use. Texts are UTF-8,
// NUL-terminated and owned by the caller for the duration of the call.
struct NXIMRequest {
  NXIMProgressCallback progressCallback;  // set in every request
  const char* driverXml;                  // see each operation
  uint64_t reserved[5];                   // always zero
  const char* installLocation;            // null when empty
  const char* userAction;                 // "install", "cancel", ...
  const char* installLanguage;            // null when empty
};

// Report types of NXIMProgressInfo::type.
enum { kNXIMReportFinished = 3, kNXIMReportError = 4 };

// The errorCode of a finished report (type 3): how the operation ended. 0:
// it did its work (a cancel that came after the point where the work can no
// longer be stopped does not change that); kNXIMFinishedStopped: a cancel
// stopped it before it changed anything.
enum { kNXIMFinishedDone = 0, kNXIMFinishedStopped = 1 };

// One report of the library, read only by the callback. Any text may be
// null (read as empty).
struct NXIMProgressInfo {
  float progress;  // percent
  int32_t type;    // 3 finished, 4 error, anything else progress
  int32_t unused;
  int32_t errorCode;  // type 4: the error; type 3: how the operation ended
  uint8_t resumable;  // non-zero: the error can be retried
  uint8_t padding[7];
  const char* detail;  // errors: sub-error code; progress: XML to embed
  const char* moreInfoLink;
  const char* errorParamXml;
};

// Open modes of qvim_startWorkflowWithMode.
enum { kNXIMModeInstall = 1, kNXIMModeUpdate = 4 };

// The library's entry points (32-bit results, 0 = success).
typedef int32_t (*QvimStartWorkflowWithModeFn)(struct NXIMRequest* request, int32_t mode);
typedef int32_t (*QvimStartWorkflowFn)(struct NXIMRequest* request);
typedef int32_t (*QvimUserActionFn)(struct NXIMRequest* request);
// The answer is a text owned by the library, valid until the workflow ends.
typedef int32_t (*QvimGetInformationFn)(struct NXIMRequest* request, const char** answer);
typedef int32_t (*QvimEndWorkflowFn)(void);
// Whether an install of (SAP code, version; any version when null or empty)
// was left complete but unrecorded, so that the next operation on the
// product finishes it: 1 yes, 0 no, negative on a bad argument. Needs no
// workflow; reads only, so any user may ask.
typedef int32_t (*QvimHasUnsettledInstallFn)(const char* sapCode, const char* version);
// The process-wide log function (foundation/logging/util_log.h).
typedef void (*NximSetLoggerFnPtrFn)(void* logFunction);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(NXIMRequest) == 80, "ten 8-byte fields");
static_assert(offsetof(NXIMRequest, installLocation) == 56);
static_assert(offsetof(NXIMRequest, userAction) == 64);
static_assert(offsetof(NXIMRequest, installLanguage) == 72);
static_assert(offsetof(NXIMProgressInfo, errorCode) == 12);
static_assert(offsetof(NXIMProgressInfo, resumable) == 16);
static_assert(offsetof(NXIMProgressInfo, detail) == 24);
static_assert(offsetof(NXIMProgressInfo, moreInfoLink) == 32);
static_assert(offsetof(NXIMProgressInfo, errorParamXml) == 40);
#endif
