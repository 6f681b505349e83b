#include "download_engine/engine_settings.h"

#include "download_engine/engine_log.h"
#include "download_engine/url_parts.h"

void DLEEngineSettings::copyPreferences(const DLEPrefStruct& prefs) {
  if (prefs.segmentSize < kMinSegmentSize) {
    dle::LogInfo(
        "preference segment size (%llu) is less than the minimum value and hence setting "
        "the minimum value (%llu) now",
        static_cast<unsigned long long>(prefs.segmentSize),
        static_cast<unsigned long long>(kMinSegmentSize));
    segmentSize = kMinSegmentSize;
  } else if (prefs.segmentSize > kMaxSegmentSize) {
    dle::LogInfo(
        "preference segment size (%llu) is more than the maximum value and hence setting "
        "the maximum value (%llu) now",
        static_cast<unsigned long long>(prefs.segmentSize),
        static_cast<unsigned long long>(kMaxSegmentSize));
    segmentSize = kMaxSegmentSize;
  } else {
    segmentSize = prefs.segmentSize;
  }

  adaptive = prefs.adaptive;
  brightrailDownload = prefs.brightrailDownload;
  tailFirst = prefs.tailFirst;
  rawUrl = prefs.rawUrl;
  reserved = prefs.reserved;

  if (adaptive) {
    dle::LogInfo("Using New Adaptive Algorithm");
    threadCount = prefs.threadCount >= 1 && prefs.threadCount <= kMaxAdaptiveThreads
                      ? prefs.threadCount
                      : kDefaultAdaptiveThreads;
  } else if (prefs.threadCount >= 1 && prefs.threadCount <= kMaxFixedThreads) {
    threadCount = prefs.threadCount;
  }

  // An empty credential never clears a stored one.
  if (!prefs.proxyUserName.empty()) proxyUserName = prefs.proxyUserName;
  if (!prefs.proxyPassword.empty()) proxyPassword = prefs.proxyPassword;
  if (!prefs.serverUserName.empty()) serverUserName = prefs.serverUserName;
  if (!prefs.serverPassword.empty()) serverPassword = prefs.serverPassword;

  filePartStart = prefs.filePartStart;
  filePartLength = prefs.filePartLength;
  singleStreamPreference = prefs.singleStream;
  noRetrialPreference = prefs.noRetrial;
  maxRetryAfterPreference = prefs.maxRetryAfter;
  maxStreamBytes = prefs.maxStreamBytes;

  if (prefs.replaceHeaders) {
    extraHeaderMap = prefs.extraHeaders;
  } else {
    for (const auto& [name, value] : prefs.extraHeaders) extraHeaderMap[name] = value;
  }
  buildHeaderArray();
}

void DLEEngineSettings::buildHeaderArray() {
  extraHeaders.clear();
  extraHeaders.reserve(extraHeaderMap.size());
  for (const auto& [name, value] : extraHeaderMap) extraHeaders.push_back({name, value});
}

bool DLEEngineSettings::initFromInput(const DLEInputStruct& input) {
  if (input.serverfullpath.empty()) {
    dle::LogError("ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  dle::UrlParts url;
  if (!dle::SplitUrl(input.serverfullpath, url)) {
    dle::LogError("serverfullpath is not a usable URL - %s", input.serverfullpath.c_str());
    return false;
  }
  dle::UrlParts headUrl;
  if (!input.serverfullpathForHeadCall.empty() &&
      !dle::SplitUrl(input.serverfullpathForHeadCall, headUrl)) {
    dle::LogError("serverfullpathForHeadCall is not a usable URL - %s",
                  input.serverfullpathForHeadCall.c_str());
    return false;
  }
  const std::string name =
      input.targetFileName.empty() ? url.lastComponent : input.targetFileName;
  if (!dle::IsSafeFileName(name)) {
    dle::LogError(
        "target file name is not specified and no file name is detected in the url passed "
        "to GDE - %s",
        input.serverfullpath.c_str());
    return false;
  }

  DLEEngineSettings next = *this;
  next.targetFolder = input.targetFolder;
  if (!next.targetFolder.empty() && next.targetFolder.back() != '/') next.targetFolder += '/';
  next.targetFileName = name;
  next.tempFileName = name + ".rqmdownload";
  next.serverFullPath = input.serverfullpath;
  next.host = url.host;
  next.path = url.path;
  next.port = url.port;
  next.https = url.https ? 1 : 0;
  next.serverFullPathForHeadCall = input.serverfullpathForHeadCall;
  next.headPath = input.serverfullpathForHeadCall.empty() ? std::string() : headUrl.path;
  next.userAgent = input.userAgent.empty() ? "Vorella" : input.userAgent;
  next.referer = input.referer.empty() ? "Velna.referer" : input.referer;
  next.writeResumeRecords = input.writeResumeRecords;
  next.allowAdaptiveDecisions = input.allowAdaptiveDecisions;
  next.reservedFlag = input.reservedFlag;
  next.singleStream = 0;
  next.planFresh = 1;
  next.noRetrial = 0;
  next.maxRetryAfter = kDefaultMaxRetryAfter;
  next.copyPreferences(input.preferences);
  *this = std::move(next);
  return true;
}
