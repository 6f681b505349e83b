#pragma once

// The download engine's boundary records and result codes: what a client
// passes to the handle interface (dle_api.h) and what the engine hands to its
// intercepts. Every record is a plain value; the engine copies what it keeps.

#include <cstdint>
#include <map>
#include <string>

// Result of every library function and handle operation: 0 success, positive
// for refusals, negative for failures.
using dle_status = int32_t;

// DLE error codes that stand in `DLEErrorStruct::errorCode`.
enum DleErrorCode : int32_t {
  kDleNoError = 0,
  kDleErrNotFound = -4,
  kDleErrServerAuth = -7,
  kDleErrProxyAuth = -8,
  kDleErrJobCreation = -9,
  kDleErrInvalidCall = -10,
  kDleErrAccessDenied = -20,
  kDleErrDiskFull = -30,
  kDleErrHttp = -40,
  kDleErrConnection = -45,
  kDleErrServerUnreachable = -50,
  kDleErrFileChanged = -55,
  kDleErrSegmentValidation = -60,
  kDleErrFileSystem = -70,
  kDleErrInvalidPath = -80,
};

// Actions of the error policy, carried in `DLEErrorStruct::action`.
enum DleErrorAction : int32_t {
  kDleActionPauseAndNotify = 0,
  kDleActionRetry = 1,
  kDleActionFatal = 2,
  kDleActionGiveUp = 4,
  kDleActionWaitAndRetry = 5,
  kDleActionNone = 7,
};

// Preferences of one download. The client fills it; the engine copies it
// (clamping the segment size and the thread count, see DLEEngineSettings).
struct DLEPrefStruct {
  uint8_t adaptive = 0;
  uint8_t brightrailDownload = 0;
  uint8_t tailFirst = 0;
  uint64_t reserved = 0x20000;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 2097152;
  uint64_t threadCount = 0;
  uint64_t filePartStart = 0;
  uint64_t filePartLength = 0;
  uint8_t singleStream = 0;
  uint8_t compression = 1;
  std::map<std::string, std::string> extraHeaders;
  uint8_t noRetrial = 0;
  uint64_t maxRetryAfter = 60;
  uint8_t replaceHeaders = 0;
  uint8_t rawUrl = 0;
  // The most bytes a file whose size nothing states (no HEAD, or one without
  // Content-Length, and an answer without Content-Length) may bring; 0: no
  // cap of the client's. Such a stream is also bounded by the room on the
  // target volume.
  uint64_t maxStreamBytes = 0;
};

// What init is given.
struct DLEInputStruct {
  std::string serverfullpath;
  std::string serverfullpathForHeadCall;
  std::string targetFolder;
  std::string targetFileName;
  std::string reserved1;
  std::string reserved2;
  std::string userAgent;
  std::string referer;
  uint8_t reservedFlag = 0;
  DLEPrefStruct preferences;
  uint8_t allowAdaptiveDecisions = 1;
  uint8_t writeResumeRecords = 1;
};

// The current error of a download; also the payload of intercept kind 7.
struct DLEErrorStruct {
  int32_t errorCode = 0;
  uint64_t extendedCode = 0;
  std::string message;
  uint64_t waitSeconds = 0;
  uint8_t resumable = 1;
  int32_t action = 0;
};

// Payload of intercept kinds 2 and 3. `bytes` points into the engine's
// segment buffer and is valid only during the call.
struct DLESegmentInfo {
  uint64_t size = 0;
  uint64_t index = 0;
  uint8_t* bytes = nullptr;
};

// Download states as reported in DLEProgressStruct.
enum DleReportedState : uint32_t {
  kDleStatePaused = 1,
  kDleStateIdle = 3,
  kDleStateRunning = 4,
  kDleStateComplete = 5,
  kDleStateFinalStepFailed = 6,
  kDleStateFatal = 7,
};

struct DLEProgressStruct {
  uint64_t bytesDone = 0;
  uint32_t reserved = 0;
  uint32_t state = kDleStateIdle;
};

struct DLEQueueStatus {
  uint32_t serializationQueued = 0;
  uint32_t activeThreads = 0;
  uint32_t downloadQueued = 0;
};

struct DLEThreadStatus {
  uint32_t threadId = 0;
  uint32_t threadState = 0;
  uint64_t bytesReceived = 0;
};

// Callback interface of the engine's clients. `execute` runs on engine
// threads (see dle_api.h); calls for one download never overlap. The payload
// is valid only during the call. 0 means accepted; -5 stops the dispatch of
// the event to later objects of the same kind.
class IDleIntercept {
 public:
  enum InterceptType : int32_t {
    kEtag = 1,
    kSegmentReceived = 2,
    kSegmentWritten = 3,
    kFileComplete = 4,
    kStart = 6,
    kError = 7,
    kProgress = 8,
    kQueueStatus = 9,
    kThreadStatus = 10,
    kAdaptiveStats = 11,
  };

  virtual ~IDleIntercept() = default;
  virtual int execute(InterceptType kind, const void* payload, unsigned int size) = 0;
};

// Result of dispatch that stops later intercepts of the same event.
inline constexpr int kDleInterceptStop = -5;
