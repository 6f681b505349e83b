#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download_engine/dle_records.h"

// One extra request header.
struct HTTPHeader {
  std::string headerName;
  std::string headerValue;
  bool operator==(const HTTPHeader&) const = default;
};

// The engine's own settings of one download, built from the client's input
// and preferences. Owned by the download; read by every engine part. Written
// only while no transfer runs (init, or setPreference while not running), so
// readers on download threads need no lock.
struct DLEEngineSettings {
  // Limits of the copied preferences.
  static constexpr uint64_t kMinSegmentSize = 65536;
  static constexpr uint64_t kMaxSegmentSize = 4194304;
  static constexpr uint64_t kMaxAdaptiveThreads = 50;
  static constexpr uint64_t kDefaultAdaptiveThreads = 40;
  static constexpr uint64_t kMaxFixedThreads = 15;
  static constexpr uint64_t kDefaultMaxRetryAfter = 60;

  // Copy of the preference fields (thread count 12 and segment size 2 MiB
  // until preferences are copied).
  uint8_t adaptive = 0;
  uint8_t brightrailDownload = 0;
  uint8_t tailFirst = 0;
  uint64_t reserved = 0x20000;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 2097152;
  uint64_t threadCount = 12;
  uint64_t filePartStart = 0;
  uint64_t filePartLength = 0;
  uint8_t singleStreamPreference = 0;
  uint8_t compression = 1;
  std::map<std::string, std::string> extraHeaderMap;
  uint8_t noRetrialPreference = 0;
  uint64_t maxRetryAfterPreference = 60;
  uint8_t rawUrl = 0;
  uint64_t maxStreamBytes = 0;  // 0: none

  // Derived from the input.
  std::string targetFolder;       // ends in "/" unless empty
  std::string tempFileName;       // file name + ".rqmdownload"
  std::string targetFileName;
  std::string serverFullPath;
  std::string host;
  std::string path;
  std::string serverFullPathForHeadCall;
  std::string headPath;
  std::string userAgent = "Vorella";
  std::string referer = "Velna.referer";
  uint32_t port = 80;
  int32_t https = 0;
  uint8_t writeResumeRecords = 1;
  uint8_t allowAdaptiveDecisions = 1;
  uint8_t reservedFlag = 0;

  // Decided while planning a download.
  uint8_t singleStream = 0;
  uint8_t planFresh = 1;
  uint8_t noRetrial = 0;
  uint64_t maxRetryAfter = kDefaultMaxRetryAfter;

  // Rebuilt from extraHeaderMap at every preference copy, in key order.
  std::vector<HTTPHeader> extraHeaders;

  // Copies `prefs` by the clamping and merging rules; logs every clamp.
  void copyPreferences(const DLEPrefStruct& prefs);

  // Fills the fields derived from `input` (URL split, names, defaults) and
  // copies its preferences. On refusal returns false and logs why; the
  // settings are then unchanged.
  [[nodiscard]] bool initFromInput(const DLEInputStruct& input);

  // Rebuilds `extraHeaders` from `extraHeaderMap`.
  void buildHeaderArray();

  // Path of the temporary file and of the resume file.
  std::string tempFilePath() const { return targetFolder + tempFileName; }
  std::string resumeFilePath() const { return tempFilePath() + ".rqmd"; }
  std::string targetFilePath() const { return targetFolder + targetFileName; }
};
