/*
 * Holds the state that the jobs of one download share and carries it from checked input to a queue
 * of segment jobs. init() takes the settings and opens the session; initializeFileDownload() then
 * learns size and validators, chooses between resuming and a fresh start and prepares the files;
 * makeFreshPlan() or makeResumePlan() cuts the range into segments and queues those that still
 * need bytes. Errors, thread activity, write backlog and progress records are collected here, each
 * group with its own mutex. Progress records go to the resume file only after the data they
 * describe has been synced.
 */
#include "download_engine/engine/download_global_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "download_engine/engine/download_job.h"
#include "download_engine/engine/file_serializer_job.h"
#include "download_engine/engine_log.h"
#include "download_engine/errors/file_error_codes.h"
#include "download_engine/files/file_utils.h"
#include "download_engine/http/http_communicator.h"

// timing.clock and timing.random are dereferenced here, so both must be set before the object is
// made.
DownloadGlobalData::DownloadGlobalData(const EngineTiming& timing)
    : timing_(timing),
      output_(*timing.clock),
      policy_(*timing.random),
      resume_(*timing.clock) {}

// Goes through reset(), which gives progress records still pending a last chance to reach the
// resume file.
DownloadGlobalData::~DownloadGlobalData() { reset(); }

bool DownloadGlobalData::init(const DLEInputStruct& input) {
  // Filled as a local first, so a refused input leaves the settings_ of an earlier init() as they
  // were.
  DLEEngineSettings settings;
  if (!settings.initFromInput(input)) {
    // A refused input leaves its reason for the client, as every other
    // refusal does.
    setError(kDleErrInvalidCall,
             "Input parameter structure contains invalid values as preference", 0, true);
    dle::LogWarn("failed to init the pref of GDE");
    return false;
  }
  settings_ = std::move(settings);
  // Clears what an earlier download left behind. remoteInfoFetched_ matters most: while it is
  // true, retrieveRemoteFileSize() returns at once and the old size and validators would be used
  // for the new address.
  remoteInfoFetched_ = false;
  folderCreated_ = false;
  fileCreated_ = false;
  remoteFileSize_ = 0;
  startAddress_ = 0;
  bytesToDownload_ = 0;
  clientSingleStream_ = false;
  {
    std::lock_guard<std::mutex> lock(headerMutex_);
    responseHeaders_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    errors_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(activityMutex_);
    activity_.clear();
  }
  DLEErrorStruct error;
  if (!session_.init(&settings_, error)) {
    setCurrentError(error);
    dle::LogWarn("failed to init the http session");
    return false;
  }
  initialised_ = true;
  return true;
}

void DownloadGlobalData::setPreference(const DLEPrefStruct& preferences) {
  settings_.copyPreferences(preferences);
}

void DownloadGlobalData::refreshProxyManager() { session_.refresh(); }

DownloadGlobalData::WatchedRequest::WatchedRequest(
    DownloadGlobalData& data, DLEHTTPCommunicator::HttpCommunicator& request)
    : data_(data) {
  // The lock covers both the registration and the look at requestsCancelled_. A cancel therefore
  // either came before and is seen here, or comes later and finds the pointer; it cannot slip
  // between the two. There is one slot, so only one request can be watched at a time.
  std::lock_guard<std::mutex> lock(data_.requestMutex_);
  data_.watchedRequest_ = &request;
  // A stop already under way: this request never starts.
  if (data_.requestsCancelled_) (void)request.cancelAndClose();
}

DownloadGlobalData::WatchedRequest::~WatchedRequest() {
  std::lock_guard<std::mutex> lock(data_.requestMutex_);
  data_.watchedRequest_ = nullptr;
}

void DownloadGlobalData::cancelRequests() {
  // Held across cancelAndClose(), which keeps the request alive meanwhile: ~WatchedRequest() needs
  // the same mutex, and it runs before the request itself is destroyed.
  std::lock_guard<std::mutex> lock(requestMutex_);
  // Stays set after this call, so requests registered later are cancelled too, until
  // allowRequests() clears it.
  requestsCancelled_ = true;
  if (watchedRequest_ != nullptr) {
    dle::LogInfo("Stopping the request in flight (HEAD, range probe or ETag check).");
    // From another thread: marks, wakes the read and waits until it returned.
    (void)watchedRequest_->cancelAndClose();
  }
}

// Has to come before the first request of a start that follows a stop; otherwise each new
// WatchedRequest cancels its request on registration.
void DownloadGlobalData::allowRequests() { requestsCancelled_ = false; }

// Gets the size by HEAD, stores the validators and probes whether ranges work. The retries are
// judged by a policy object of their own, so they do not use up the counters of policy_. Once
// remoteInfoFetched_ is set, later calls return true without asking the server again.
bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (remoteInfoFetched_) return true;
  DownloadErrorPolicy localPolicy(*timing_.random);
  DLEHTTPCommunicator::HttpCommunicator communicator(&session_, &settings_, *timing_.clock);
  communicator.initialize(&session_, &settings_);
  // Declared after communicator and so destroyed before it: cancelRequests() can never hold a
  // pointer to a request that is gone.
  const WatchedRequest watch(*this, communicator);
  const int64_t started = timing_.clock->MonotonicMillis();
  bool ok = false;
  for (int attempt = 0;; ++attempt) {
    uint64_t size = 0;
    if (communicator.getRemoteFileSize(size)) {
      remoteFileSize_ = size;
      ok = true;
      break;
    }
    // A cancelled request also fails, so this is looked at before the error is: a stop is neither
    // retried nor recorded as an error.
    if (requestsCancelled_) {
      dle::LogInfo("The HEAD request was stopped: the download is being stopped.");
      return false;
    }
    const DownloadErrorInfo info = communicator.getErrorInfo();
    if (localPolicy.handleError(info) != kDleActionRetry) break;
    dle::LogInfo(
        "some intermittent error while fetching remote file size. Retrying now. Error code is "
        "%lld and error type is %d",
        static_cast<long long>(info.extendedCode), localPolicy.error().errorCode);
    timing_.clock->SleepMillis(timing_.headRetryMillis);
    const int64_t elapsed = timing_.clock->MonotonicMillis() - started;
    // attempt counts from 0, so the fifth failure is the last. The total time can end the loop
    // sooner, and as the pause comes before the measurement, it counts towards that total.
    if (attempt >= 4 || elapsed >= timing_.headRetryTotalMillis) {
      dle::LogInfo(
          "Retry Count: %d reached for retriving file size and total time taken in seconds is "
          "%lld",
          attempt + 1, static_cast<long long>(elapsed / 1000));
      break;
    }
  }
  if (!ok) {
    dle::LogTrace("failed to retrieve the server file Size");
    setErrorFromInfo(communicator.getErrorInfo());
    return false;
  }
  std::string etag;
  communicator.getResponseHeaderValue("ETag", etag);
  setResponseHeader("ETag", etag);
  std::string lastModified;
  communicator.getResponseHeaderValue("Last-Modified", lastModified);
  setResponseHeader("Last-Modified", lastModified);
  std::string contentType;
  communicator.getResponseHeaderValue("Content-Type", contentType);
  setResponseHeader("Content-Type", contentType);
  const std::string text = "The value of ETAG for the file is " + etag;
  callIntercept(IDleIntercept::kEtag, text.c_str(), static_cast<unsigned int>(text.size()));
  remoteInfoFetched_ = true;
  if (remoteFileSize_ != 0) {
    const bool ranges = communicator.checkByteRangeAcceptanceByServer(remoteFileSize_, false);
    if (requestsCancelled_) {
      dle::LogInfo("The range probe was stopped: the download is being stopped.");
      // Set before the probe and taken back here. Left true, it would make the next start skip the
      // probe and go on with a singleStream value that the probe never decided.
      remoteInfoFetched_ = false;
      return false;
    }
    // Without ranges the whole file comes in one stream, which also rules out resuming and, in
    // validateFilePart(), any real part of the file.
    settings_.singleStream = ranges ? 0 : 1;
    dle::LogTrace(
        "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . "
        "Setting "
        "isSingleStreamFileDownload preference to %d",
        settings_.singleStream);
  } else {
    dle::LogTrace("Zero file size obtained from server. Changing to single stream");
    settings_.singleStream = 1;
  }
  return true;
}

// Turns the requested part into startAddress_ and bytesToDownload_, on which file sizing, resume
// headers and both plans rest. Start 0 with length 0 asks for the whole file and passes even when
// the size is 0.
bool DownloadGlobalData::validateFilePart() {
  const uint64_t start = settings_.filePartStart;
  uint64_t length = settings_.filePartLength;
  const uint64_t size = remoteFileSize_;
  dle::LogTrace(
      "Validating preference for startAddress=%llu and bytesToDownload=%llu for "
      "fileSize=%llu",
      static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
      static_cast<unsigned long long>(size));
  if (start == 0 && length == 0) {
    startAddress_ = 0;
    bytesToDownload_ = size;
    return true;
  }
  // A single stream cannot begin in the middle, so the only explicit part accepted is one that
  // equals the whole file.
  if (settings_.singleStream) {
    if (start == 0 && length == size) {
      startAddress_ = 0;
      bytesToDownload_ = length;
      return true;
    }
    setError(-15, "File part download is not supported by the server", 0, true);
    dle::LogInfo("File part download is not supported by the server");
    return false;
  }
  // Length 0 with a start means up to the end: size 1000 and start 200 give 800. A start at or
  // past the end gives 0 and is refused by the next test.
  if (length == 0) length = size > start ? size - start : 0;
  // The first test keeps size - start from wrapping below zero, and comparing length with that
  // difference avoids a sum that could overflow. With size 1000 and start 200, a length of 900
  // exceeds 800 and is refused.
  if (size > start && length <= size - start) {
    startAddress_ = start;
    bytesToDownload_ = length;
    return true;
  }
  setError(kDleErrInvalidCall,
           "File Part to be downloaded doesn't falls in the range of File size", 0, true);
  dle::LogTrace("File Part to be downloaded doesn't falls in the range of File size");
  return false;
}

// Writes the description of the download that isResumeDataValid() compares later. A key or number
// format changed on one side only makes existing resume files fail that check, and their downloads
// begin again.
void DownloadGlobalData::buildResumeHeaders(std::map<std::string, std::string>& out) const {
  out.clear();
  out["FILE_SIZE"] = std::to_string(remoteFileSize_);
  out["SEGMENT_SIZE"] = std::to_string(settings_.segmentSize);
  {
    std::lock_guard<std::mutex> lock(headerMutex_);
    auto found = responseHeaders_.find("ETag");
    out["ETAG"] = found == responseHeaders_.end() ? std::string() : found->second;
    found = responseHeaders_.find("Last-Modified");
    out["LAST_MODIFIED"] = found == responseHeaders_.end() ? std::string() : found->second;
  }
  out["SERVER_PATH"] = settings_.serverFullPath;
  out["DOWNLOAD_START_ADDRESS"] = std::to_string(startAddress_);
  // The mixed case of this key is part of the stored format: the lookup is case-sensitive, so
  // isResumeDataValid() must spell it the same way.
  out["NO_Of_BYTES_TO_DOWNLOAD"] = std::to_string(bytesToDownload_);
}

namespace {

// A missing key reads like an empty value. A validator the server did not send is saved as empty
// text, and so matches as long as the server still does not send it.
std::string savedText(const std::map<std::string, std::string>& saved, const char* key) {
  auto found = saved.find(key);
  return found == saved.end() ? std::string() : found->second;
}

uint64_t savedNumber(const std::map<std::string, std::string>& saved, const char* key) {
  const std::string text = savedText(saved, key);
  uint64_t value = 0;
  parseDecimal(text.data(), text.size(), value);
  return value;
}

}  // namespace

// Accepts saved progress only when validators, address, size, segment size and requested part all
// equal the present ones. It relies on retrieveRemoteFileSize() and validateFilePart() having run,
// since they supply the present values.
bool DownloadGlobalData::isResumeDataValid(
    const std::map<std::string, std::string>& saved) const {
  const DLEHTTPCommunicator::RemoteRepresentation current = representation();
  if (current.etag.empty() && current.lastModified.empty()) {
    // Nothing tells whether the bytes on disk are of the file as it is now.
    dle::LogTrace(
        "The server gives the file neither an ETag nor a Last-Modified date. Hence "
        "download will resume from start again");
    return false;
  }
  if (savedText(saved, "LAST_MODIFIED") != current.lastModified) {
    dle::LogTrace(
        "The Last-Modified date has changed from the last download. Hence download "
        "will resume from start again");
    return false;
  }
  const std::string& etag = current.etag;
  if (savedText(saved, "ETAG") != etag ||
      savedText(saved, "SERVER_PATH") != settings_.serverFullPath) {
    dle::LogTrace(
        "Either ETAG value or server URL is changed from the last download. Hence "
        "download will resume from start again");
    return false;
  }
  if (savedNumber(saved, "FILE_SIZE") != remoteFileSize_) {
    dle::LogTrace("File size has changed. Restarting the download");
    return false;
  }
  // Records are kept by segment index, so they only make sense with the same segment size: index 3
  // begins at byte 196608 with segments of 65536, but at 393216 with segments of 131072.
  if (savedNumber(saved, "SEGMENT_SIZE") != settings_.segmentSize) {
    dle::LogTrace("segment size has changed. Restarting the download");
    return false;
  }
  if (savedNumber(saved, "NO_Of_BYTES_TO_DOWNLOAD") != bytesToDownload_) {
    dle::LogTrace("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (savedNumber(saved, "DOWNLOAD_START_ADDRESS") != startAddress_) {
    dle::LogTrace("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

// Brings the download to the point where a plan can be made. The order is fixed by what each step
// needs: the size before the part, the part before the resume check, and the files in place before
// output_ opens. planFresh records whether the fresh or the resume plan applies.
bool DownloadGlobalData::initializeFileDownload() {
  if (!initialised_) {
    dle::LogWarn("DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  if (!settings_.singleStreamPreference) {
    if (!retrieveRemoteFileSize()) return false;
  } else {
    // No HEAD is sent on this path, so the size is unknown and stands at 0. validateFilePart()
    // then lets through only a request for the whole file.
    clientSingleStream_ = true;
    remoteFileSize_ = 0;
    settings_.singleStream = 1;
    setResponseHeader("ETag", "");
    if (settings_.compression) {
      bool present = false;
      // An Accept-Encoding header that is already there is kept. This also stops a second start
      // with the same settings from adding the header twice.
      for (const HTTPHeader& header : settings_.extraHeaders) {
        if (header.headerName == "Accept-Encoding") present = true;
      }
      if (!present) settings_.extraHeaders.push_back(HTTPHeader{"Accept-Encoding", "gzip"});
      dle::LogInfo("Preference: Preference is set for adding compression header");
    }
    dle::LogInfo("Preference: Client has set the preference for single stream download");
  }
  if (settings_.noRetrialPreference) {
    settings_.noRetrial = 1;
    dle::LogInfo(
        "Preference: Client has set the preference for No Retrial on Specific HTTP "
        "Errors");
  }
  // Both 0 and 60 leave maxRetryAfter at the value it already has.
  if (settings_.maxRetryAfterPreference != 0 && settings_.maxRetryAfterPreference != 60) {
    settings_.maxRetryAfter = settings_.maxRetryAfterPreference;
    dle::LogInfo(
        "Preference: Client has set the preference for Max Retrial Value for "
        "Retry-After header handling. Val = %llu",
        static_cast<unsigned long long>(settings_.maxRetryAfter));
  }
  if (!validateFilePart()) return false;

  const std::string target = settings_.tempFilePath();
  const std::string resumePath = settings_.resumeFilePath();
  // A start again after a changed file keeps the folder it created.
  folderCreated_ = keepFolder_;
  // Used up by one start: adoptRepresentation() sets it, and a later start must not inherit the
  // claim to the folder, because cleanup() removes the folder when folderCreated_ is true.
  keepFolder_ = false;

  // Resume decision.
  // Only regular files of the writer's own are resumed: anything else of
  // theirs at either name (a FIFO, a device, a link) is replaced by a fresh
  // start, and another user's entry fails it.
  bool resumable = settings_.writeResumeRecords && !settings_.singleStream &&
                   ownRegularFileAtPath(resumePath) && ownRegularFileAtPath(target);
  if (resumable) {
    // Each check runs only if those before it passed, so headers are not read from a file that
    // failed to open or is not valid.
    bool ok = resume_.init(resumePath);
    if (!ok) dle::LogWarn("failed to init rqmd file in write mode.");
    if (ok && !resume_.isValid()) {
      dle::LogWarn("rqmd file is not valid. And download should begin from beginning.");
      ok = false;
    }
    std::map<std::string, std::string> saved;
    if (ok && !resume_.readHeaders(saved)) {
      dle::LogWarn("Failed to get the headers from the rqmd file.");
      ok = false;
    }
    if (ok && !isResumeDataValid(saved)) {
      dle::LogWarn(
          "Headers are invalid in RQMD file. The download would resume from start now.");
      ok = false;
    }
    // A rejected resume file is removed and the fresh branch below takes over. The temporary file
    // stays, and createTemporaryFile() uses it again.
    if (!ok) {
      (void)resume_.remove();
      int64_t code = 0;
      (void)deleteFile(resumePath, code);
    }
    resumable = ok;
  }
  if (resumable) {
    // The temporary file keeps its length and contents here: makeResumePlan() trusts the recorded
    // bytes to be in it, so it is neither created nor sized again.
    settings_.planFresh = 0;
  } else {
    settings_.planFresh = 1;
    const std::string folder = settings_.targetFolder;
    if (!folder.empty() && !directoryExistsAtPath(folder)) {
      int64_t code = 0;
      if (!createDirectoryAtPath(folder, code)) {
        DLEErrorStruct error;
        setFileSystemError(fileErrorCodeForErrno(static_cast<int>(code), folder, 0), error,
                           folder);
        setCurrentError(error);
        dle::LogError("failed to create a dir - %s on local disk.", folder.c_str());
        return false;
      }
      // Set only when this start made the folder itself; a folder that was there before must
      // survive cleanup().
      folderCreated_ = true;
    }
    if (!createTemporaryFile(target)) return false;
    if (!sizeTemporaryFile(target)) return false;
    // The result is ignored on purpose: without a resume file the download can still complete, and
    // only a later resume is lost.
    if (!settings_.singleStream && settings_.writeResumeRecords) (void)prepareResumeFile();
  }
  measureStreamRoom();
  if (!output_.open(target)) {
    setErrorFromInfo(output_.getLastError());
    dle::LogError("failed to init the file handle for the output file");
    return false;
  }
  // Zero for both plans at this point; makeResumePlan() afterwards puts in the bytes of the
  // segments already complete.
  progressBytes_ = 0;
  progressState_ = kDleStateIdle;
  receivedBytes = 0;
  streamedBytes_ = 0;
  failedStreamAttempt_ = 0;
  {
    // The first batch of progress records is due a batch time from now.
    std::lock_guard<std::mutex> lock(recordMutex_);
    pendingRecords_.clear();
    unsyncedBytes_ = 0;
    lastSyncMillis_ = timing_.clock->MonotonicMillis();
  }
  queuedWriteBytes = 0;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    policy_.resetCounters();
  }
  return true;
}

void DownloadGlobalData::measureStreamRoom() {
  // Stays 0 for segmented downloads and when the free space cannot be read. Otherwise 1000 free
  // bytes give 900, and a full volume gives 1.
  streamRoom_ = 0;
  if (!settings_.singleStream) return;
  uint64_t available = 0;
  bool quota = false;
  const std::string folder =
      settings_.targetFolder.empty() ? std::string(".") : settings_.targetFolder;
  if (!availableDiskSpace(folder, available, quota)) return;
  // A tenth of what is free stays free, and a stream of unknown size
  // never leaves the volume without a byte.
  streamRoom_ = std::max<uint64_t>(available - available / 10, 1);
  dle::LogInfo("A stream of unknown size may write at most %llu bytes here",
               static_cast<unsigned long long>(streamRoom_));
}

// An existing regular file of the writer's own is used as it stands, and fileCreated_ then stays
// false.
bool DownloadGlobalData::createTemporaryFile(const std::string& path) {
  if (ownRegularFileAtPath(path)) {
    fileCreated_ = false;
    return true;
  }
  if (fileExistsAtPath(path)) {
    dle::LogWarn(
        "%s is not a regular file of the download's own: it is replaced where it is "
        "the writer's.",
        path.c_str());
  }
  int64_t code = 0;
  // The first try comes at once, the second after one fileRetryMillis and the third after two
  // more. The error is built from the code left by the last try.
  const int64_t waits[3] = {0, timing_.fileRetryMillis, 2 * timing_.fileRetryMillis};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (waits[attempt - 1] > 0) timing_.clock->SleepMillis(waits[attempt - 1]);
    if (createLocalFile(path, code)) {
      fileCreated_ = true;
      return true;
    }
    dle::LogWarn("Failed to create a file on local disk at %s. Try count: %d.", path.c_str(),
                 attempt);
  }
  DLEErrorStruct error;
  setFileSystemError(fileErrorCodeForErrno(static_cast<int>(code), path, 0), error, path);
  setCurrentError(error);
  dle::LogError("failed to create a file on local disk at %s.", path.c_str());
  return false;
}

// Gives the file its full length before any data arrives, so a lack of space can show up early.
// There are four tries with growing pauses: a fileRetryMillis of 100 means 100, 200 and 300 ms
// between them. When all fail, the file is deleted.
bool DownloadGlobalData::sizeTemporaryFile(const std::string& path) {
  int64_t code = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (setFileLength(path, code, bytesToDownload_)) return true;
    timing_.clock->SleepMillis(timing_.fileRetryMillis * attempt);
    // A failed sizing deletes the file: make it again for the next attempt.
    if (!fileExistsAtPath(path)) {
      int64_t ignored = 0;
      (void)createLocalFile(path, ignored);
    }
  }
  DLEErrorStruct error;
  setFileSystemError(code, error, path);
  setCurrentError(error);
  int64_t ignored = 0;
  (void)deleteFile(path, ignored);
  dle::LogError("failed to extend the file size of %s upto %llu.", path.c_str(),
                static_cast<unsigned long long>(bytesToDownload_));
  return false;
}

// Begins with a new, empty file, so that records of an earlier download cannot be read as progress
// of this one. The temporary file must already be new or about to be overwritten, as no record
// refers to it yet.
bool DownloadGlobalData::prepareResumeFile() {
  const std::string path = settings_.resumeFilePath();
  (void)resume_.remove();
  int64_t code = 0;
  (void)deleteFile(path, code);
  if (!createLocalFile(path, code)) {
    dle::LogError("failed to create a file (%s) on local disk.", path.c_str());
    return false;
  }
  if (!resume_.init(path)) {
    dle::LogError("failed to init rqmd file in write mode.");
    return false;
  }
  if (!resume_.writeRQMDMetaInfoString()) {
    dle::LogError("Failed to write the meta information in the rqmd file");
  }
  std::map<std::string, std::string> headers;
  buildResumeHeaders(headers);
  // The count covers whole segments only: with segments of 65536, a download of 524293 bytes
  // passes 8, although a tail of 5 bytes follows.
  if (!resume_.writeRQMDMetaInfoString(headers, bytesToDownload_ / settings_.segmentSize)) {
    dle::LogError("Failed to write the rqmd headers in the file");
    return false;
  }
  return true;
}

// Reports failure in two ways. False means that no segment could be had, and the plan stops. When
// only the job could not be queued, the segment is given back, result becomes -2 and the return
// value is true, so the plan goes on with the others but still ends in -2.
bool DownloadGlobalData::queuePlannedJob(uint64_t index, uint64_t start, uint64_t size,
                                         uint64_t done, bool atFront, int& result,
                                         uint64_t& jobsQueued) {
  SegmentRef segment;
  if (!segmentPool_.createAndGetSegmentFromPool(index, &segment)) {
    dle::LogError("failed to create a new segment");
    result = -2;
    return false;
  }
  segment->setSegment(start, size, index);
  // start is an address in the remote file, while the temporary file begins at startAddress_. For
  // a part from 1000 on, the segment at 66536 is read back at offset 65536.
  if (done > 0) {
    // A partly written segment: its bytes go back into the buffer, so that
    // the segment can be validated whole once the rest has arrived.
    if (!segment->allocateBuffer() ||
        !output_.readAt(start - startAddress_, segment->buffer.get(), done)) {
      dle::LogWarn("failed to read back segment %llu; fetching it again",
                   static_cast<unsigned long long>(index));
      segment->releaseBuffer();
      // With no bytes counted as done, the job fetches the whole segment, which is slower but
      // needs nothing from the disk.
      done = 0;
    }
  }
  if (!createAndAddDownloadingJob(segment, static_cast<uint32_t>(index), done, atFront)) {
    (void)segmentPool_.freeSegmentInPool(index);
    result = -2;
    return true;
  }
  ++jobsQueued;
  return true;
}

// Cuts the range into k whole segments and, if bytes remain, a shorter last one. With segments of
// 65536, 524388 bytes give indexes 0 to 7 in full and index 8 with 100 bytes. Returns 0, or -2 if
// any segment or job could not be made.
int DownloadGlobalData::makeFreshPlan(uint64_t& jobsQueued) {
  jobsQueued = 0;
  jobPool_.clearAll();
  const uint64_t S = settings_.segmentSize;
  const uint64_t N = bytesToDownload_;
  const uint64_t P = startAddress_;
  int result = 0;
  // One job of size 0 stands for the whole stream. Taking this way out first also keeps a single
  // stream away from the division by S below.
  if (settings_.singleStream || N == 0) {
    if (!segmentPool_.initializePool(2)) return -2;
    if (!queuePlannedJob(0, 0, 0, 0, false, result, jobsQueued)) return -2;
    dle::LogInfo("number of segments created %d", 1);
    outstandingSegments = static_cast<int64_t>(jobsQueued);
    return result;
  }
  dle::LogInfo("Segment Size for current session is %llu", static_cast<unsigned long long>(S));
  const uint64_t k = N / S;
  const bool tail = settings_.tailFirst != 0;
  // One more than the whole segments, because the shorter last segment has index k.
  if (!segmentPool_.initializePool(k + 1)) return -2;
  for (uint64_t i = 0; i < k; ++i) {
    // With tailFirst the last five whole segments go to the front of the queue: for k = 20 these
    // are 15 to 19. Adding 5 to i instead of taking it from k avoids wrapping below zero when k is
    // less than 5.
    if (!queuePlannedJob(i, P + i * S, S, 0, tail && i + 5 >= k, result, jobsQueued)) {
      return -2;
    }
  }
  if (N % S != 0) {
    if (!queuePlannedJob(k, P + k * S, N - k * S, 0, tail, result, jobsQueued)) {
      dle::LogError("failed to create the last segment");
      return -2;
    }
  }
  dle::LogInfo("number of segments created %llu", static_cast<unsigned long long>(jobsQueued));
  // Counts the jobs really queued, not the segments planned, so a job that failed to queue is not
  // waited for.
  outstandingSegments = static_cast<int64_t>(jobsQueued);
  return result;
}

// Lays out the same segments as makeFreshPlan() but queues only those whose record falls short of
// their size. S must be the segment size the records were written with, which isResumeDataValid()
// has checked.
int DownloadGlobalData::makeResumePlan(uint64_t& jobsQueued) {
  jobsQueued = 0;
  jobPool_.clearAll();
  const uint64_t S = settings_.segmentSize;
  const uint64_t N = bytesToDownload_;
  const uint64_t P = startAddress_;
  const uint64_t k = N / S;
  int result = 0;
  dle::LogInfo("num of jobs to be created is %llu", static_cast<unsigned long long>(k));
  if (!segmentPool_.initializePool(k + 1)) return -2;
  uint64_t done = 0;
  std::vector<uint64_t> alreadyWritten;
  const uint64_t segments = k + (N % S != 0 ? 1 : 0);
  for (uint64_t i = 0; i < segments; ++i) {
    const uint64_t size = i < k ? S : N - k * S;
    uint64_t recorded = 0;
    // An unreadable record, or one larger than its segment, counts as nothing done, and the
    // segment is fetched again. A record of 65536 for a last segment of 100 bytes is such a case.
    if (!resume_.readProgress(i, recorded, S)) recorded = 0;
    if (recorded > size) recorded = 0;
    if (recorded == size) {
      // Complete: booked without a job and without writing.
      dle::LogInfo("already downloaded bytes for segment %llu is %llu",
                   static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(recorded));
      done += recorded;
      alreadyWritten.push_back(i);
      continue;
    }
    if (recorded > 0) {
      dle::LogInfo("partially downloaded bytes for segment %llu is %llu",
                   static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(recorded));
    }
    if (!queuePlannedJob(i, P + i * S, size, recorded, false, result, jobsQueued)) return -2;
  }
  // Only complete segments are in this sum. The bytes of a partly written segment are passed to
  // its job instead.
  progressBytes_ = done;
  // Segments an earlier run wrote are on disk as much as this run's: a
  // client that follows the written segments (extraction while
  // downloading) hears of them here. Their bytes are not in memory.
  for (uint64_t index : alreadyWritten) {
    DLESegmentInfo info;
    info.size = index < k ? S : N - k * S;
    info.index = index;
    (void)callIntercept(IDleIntercept::kSegmentWritten, &info, sizeof(info));
  }
  // Sent after progressBytes_ is set, so the client hears of the resumed amount before new data
  // adds to it.
  const DLEProgressStruct record = progress();
  callIntercept(IDleIntercept::kProgress, &record, sizeof(record));
  dle::LogInfo("number of jobs created when resuming from disk  are %llu",
               static_cast<unsigned long long>(jobsQueued));
  outstandingSegments = static_cast<int64_t>(jobsQueued);
  return result;
}

void DownloadGlobalData::addDLEIntercept(IDleIntercept::InterceptType kind,
                                         IDleIntercept* intercept) {
  if (intercept == nullptr) {
    setError(kDleErrInvalidCall, "target object is null", 0, true);
    dle::LogWarn("DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return;
  }
  intercepts_.add(kind, intercept);
}

int DownloadGlobalData::callIntercept(IDleIntercept::InterceptType kind, const void* data,
                                      unsigned int size) {
  return intercepts_.dispatch(kind, data, size);
}

// Hands the job over to the download queue. False means a missing segment, a job that refused to
// initialise or a queue that did not take it; the caller then still has the segment to give back.
bool DownloadGlobalData::createAndAddDownloadingJob(const SegmentRef& segment, uint32_t jobId,
                                                    uint64_t bytesDone, bool atFront) {
  if (!segment) {
    dle::LogTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto job = std::make_unique<DownloadJob>(jobId);
  if (!job->initialize(this, segment, bytesDone)) return false;
  return atFront ? jobPool_.enqueueJobAtFront(std::move(job), JobPoolContainer::kDownloadQueue)
                 : jobPool_.enqueueJob(std::move(job), JobPoolContainer::kDownloadQueue);
}

bool DownloadGlobalData::createAndAddSerializationJob(const SegmentRef& segment, uint32_t jobId,
                                                      uint64_t fileOffset, uint64_t byteCount,
                                                      uint64_t dataOffset, bool lastChunk) {
  if (!segment) {
    dle::LogTrace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto job = std::make_unique<FileSerializerJob>(jobId);
  if (!job->initialize(this, segment, fileOffset, byteCount, dataOffset, lastChunk))
    return false;
  // Counted before the job is queued: a worker may finish the write at once and call
  // writeFinished(), which must find these bytes already added. If queuing fails, writeFinished()
  // takes them off again.
  queuedWriteBytes += byteCount;
  if (!jobPool_.enqueueJob(std::move(job), JobPoolContainer::kSerializationQueue)) {
    writeFinished(byteCount);
    dle::LogTrace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

// Must be called once for each queued write, with the same byte count, or waitForWriteRoom() works
// with a wrong backlog.
void DownloadGlobalData::writeFinished(uint64_t bytes) {
  queuedWriteBytes -= bytes;
  // Taking the mutex orders the change before a waiter's next look at it.
  { std::lock_guard<std::mutex> lock(writeRoomMutex_); }
  // Wakes all waiters, since each may wait with a different cap and has to test for itself.
  writeRoom_.notify_all();
}

// True as soon as at most cap bytes are queued, which may be at once; false if that does not
// happen within waitMillis. A negative wait counts as 0, so the backlog is only looked at.
bool DownloadGlobalData::waitForWriteRoom(uint64_t cap, int64_t waitMillis) {
  std::unique_lock<std::mutex> lock(writeRoomMutex_);
  return writeRoom_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(waitMillis, 0)),
                             [&] { return queuedWriteBytes.load() <= cap; });
}

void DownloadGlobalData::addError(const DownloadErrorInfo& info) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errors_[info.type].push_back(info);
}

// Handles the errors of one type per call, the first in the map; other types wait for the next
// call. With nothing queued it returns kDleActionNone and leaves out and type as they were.
int32_t DownloadGlobalData::dispatchErrors(DLEErrorStruct& out, int32_t& type) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (errors_.empty()) return kDleActionNone;
  auto lowest = errors_.begin();
  int32_t action = kDleActionNone;
  for (const DownloadErrorInfo& info : lowest->second) {
    action = policy_.handleError(info);
    policy_.getError(out);
    if (action != kDleActionNone) type = lowest->first;
    if (action == kDleActionPauseAndNotify || action == kDleActionFatal) break;
  }
  // Drops the whole type, including records not reached because a pause or fatal action ended the
  // loop.
  errors_.erase(lowest);
  return action;
}

void DownloadGlobalData::dropErrors(int32_t type) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errors_.erase(type);
}

size_t DownloadGlobalData::queuedErrorCount() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  size_t count = 0;
  for (const auto& entry : errors_) count += entry.second.size();
  return count;
}

// Lets policy_ turn the failure into the client's error record. This counts in the policy like a
// dispatched error, but the action it suggests is not followed here.
void DownloadGlobalData::setErrorFromInfo(const DownloadErrorInfo& info) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  policy_.handleError(info);
  policy_.getError(currentError_);
}

void DownloadGlobalData::setError(int32_t code, const std::string& message,
                                  uint64_t extendedCode, bool resumable, int32_t action) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  // Starts from an empty record so that no field of an earlier error remains; the last error set
  // replaces the one before.
  currentError_ = DLEErrorStruct();
  currentError_.errorCode = code;
  currentError_.message = message;
  currentError_.extendedCode = extendedCode;
  currentError_.resumable = resumable ? 1 : 0;
  currentError_.action = action;
}

void DownloadGlobalData::setCurrentError(const DLEErrorStruct& error) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  currentError_ = error;
}

DLEErrorStruct DownloadGlobalData::currentError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return currentError_;
}

void DownloadGlobalData::markTransferStarted(uint32_t threadId) {
  const int64_t now = timing_.clock->MonotonicMillis();
  std::lock_guard<std::mutex> lock(activityMutex_);
  ThreadActivity& record = activity_[threadId];
  record.startMillis = now;
  // Zero marks that this transfer has had no data yet, so a time from the previous transfer is not
  // taken for its own. bytesReceived is left alone and adds up over the thread's transfers.
  record.lastDataMillis = 0;
  record.active = true;
}

void DownloadGlobalData::markTransferEnded(uint32_t threadId) {
  const int64_t now = timing_.clock->MonotonicMillis();
  std::lock_guard<std::mutex> lock(activityMutex_);
  ThreadActivity& record = activity_[threadId];
  record.endMillis = now;
  record.active = false;
}

void DownloadGlobalData::touchThread(uint32_t threadId) {
  const int64_t now = timing_.clock->MonotonicMillis();
  std::lock_guard<std::mutex> lock(activityMutex_);
  activity_[threadId].lastDataMillis = now;
}

void DownloadGlobalData::addThreadBytes(uint32_t threadId, uint64_t count) {
  {
    std::lock_guard<std::mutex> lock(activityMutex_);
    activity_[threadId].bytesReceived += count;
  }
  // A single stream's bytes are no lasting progress: a failed attempt starts
  // again from zero, so its retries stay counted and come to an end.
  if (!clientSingleStream_ && !settings_.singleStream) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    policy_.resetIntermittentCounters();
    // Failures still queued came before this progress: their jobs have been
    // retried already, and counted after the reset they would add up across
    // it (a burst of dropped connections on many threads, followed by data,
    // would pause the download at its next dispatch).
    for (int32_t type : policy_.intermittentTypes()) errors_.erase(type);
  }
}

// Returns a copy, so the caller can go through it without holding the mutex while transfers keep
// changing the original.
std::map<uint32_t, ThreadActivity> DownloadGlobalData::threadActivity() const {
  std::lock_guard<std::mutex> lock(activityMutex_);
  return activity_;
}

void DownloadGlobalData::clearThreadActive(uint32_t threadId) {
  std::lock_guard<std::mutex> lock(activityMutex_);
  // Looked up with find() so that an unknown thread id does not create a record.
  auto found = activity_.find(threadId);
  if (found != activity_.end()) found->second.active = false;
}

std::string DownloadGlobalData::responseHeader(const std::string& name) {
  std::lock_guard<std::mutex> lock(headerMutex_);
  // An absent header gives empty text, just like an empty one, and the lookup adds an empty entry,
  // which is why it needs the lock and a non-const method.
  return responseHeaders_[name];
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(headerMutex_);
  responseHeaders_[name] = value;
}

// Headers that were not stored leave their fields empty. isResumeDataValid() depends on this to
// see that the server gave no validator.
DLEHTTPCommunicator::RemoteRepresentation DownloadGlobalData::representation() const {
  DLEHTTPCommunicator::RemoteRepresentation current;
  current.total = remoteFileSize_;
  std::lock_guard<std::mutex> lock(headerMutex_);
  auto etag = responseHeaders_.find("ETag");
  if (etag != responseHeaders_.end()) current.etag = etag->second;
  auto modified = responseHeaders_.find("Last-Modified");
  if (modified != responseHeaders_.end()) current.lastModified = modified->second;
  auto type = responseHeaders_.find("Content-Type");
  if (type != responseHeaders_.end()) current.contentType = type->second;
  return current;
}

void DownloadGlobalData::noteRepresentationChanged(
    const DLEHTTPCommunicator::RemoteRepresentation& seen) {
  std::lock_guard<std::mutex> lock(headerMutex_);
  // The first report is kept. Several transfers can notice the same change, and later reports are
  // ignored until the first has been taken or adopted.
  if (representationChanged_) return;
  changedTo_ = seen;
  representationChanged_ = true;
}

// Hands a noted change over once and clears it, so the same change is not acted on twice. Without
// one, seen stays untouched.
bool DownloadGlobalData::takeRepresentationChange(
    DLEHTTPCommunicator::RemoteRepresentation& seen) {
  if (!representationChanged_) return false;
  std::lock_guard<std::mutex> lock(headerMutex_);
  seen = changedTo_;
  changedTo_ = DLEHTTPCommunicator::RemoteRepresentation();
  representationChanged_ = false;
  return true;
}

// Prepares a start from zero on another version of the file. Partial data and records belong to
// the old version and are deleted, then the new size and validators take their place.
// remoteInfoFetched_ is not cleared, so after an earlier successful HEAD the next
// initializeFileDownload() uses these values without asking again.
void DownloadGlobalData::adoptRepresentation(
    const DLEHTTPCommunicator::RemoteRepresentation& seen, bool wholeFile) {
  (void)resume_.remove();
  int64_t code = 0;
  (void)deleteFile(settings_.resumeFilePath(), code);
  (void)deleteFile(settings_.tempFilePath(), code);
  remoteFileSize_ = seen.total;
  setResponseHeader("ETag", seen.etag);
  setResponseHeader("Last-Modified", seen.lastModified);
  if (!seen.contentType.empty()) setResponseHeader("Content-Type", seen.contentType);
  // A size of 0 leaves nothing to cut into segments. The setting is only ever switched on here, so
  // a download already in a single stream stays in one.
  if (wholeFile || remoteFileSize_ == 0) settings_.singleStream = 1;
  keepFolder_ = folderCreated_;
  {
    std::lock_guard<std::mutex> lock(headerMutex_);
    // Also drops a change noted since the last take, which would otherwise set off another start
    // over.
    changedTo_ = DLEHTTPCommunicator::RemoteRepresentation();
    representationChanged_ = false;
  }
}

void DownloadGlobalData::recordProgress(uint64_t index, uint64_t bytes, uint64_t writtenNow) {
  bool flush = false;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Replaces the earlier figure for the segment, so a batch holds one record per segment, with
    // its latest byte count.
    pendingRecords_[index] = bytes;
    unsyncedBytes_ += writtenNow;
    flush = unsyncedBytes_ >= timing_.recordBatchBytes ||
            timing_.clock->MonotonicMillis() - lastSyncMillis_ >= timing_.recordBatchMillis;
  }
  // Called after the lock is released: flushProgressRecords() takes recordMutex_ itself, and a
  // std::mutex must not be locked twice by one thread.
  if (flush) flushProgressRecords();
}

// Writes out a batch that has waited long enough. recordProgress() looks at the time only when a
// write comes in, so records would otherwise stay pending through a pause in the data.
void DownloadGlobalData::flushDueProgressRecords() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  if (timing_.clock->MonotonicMillis() - lastSyncMillis_ < timing_.recordBatchMillis) return;
  flushRecordsLocked();
}

void DownloadGlobalData::flushProgressRecords() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  flushRecordsLocked();
}

// The caller must hold recordMutex_, which keeps the batch unchanged between the sync and the
// writing of its records.
void DownloadGlobalData::flushRecordsLocked() {
  if (pendingRecords_.empty()) return;
  // A record only ever describes bytes already on the disk: after a power
  // loss the resume file may be behind the data, never ahead of it.
  if (!output_.isOpen() || !output_.syncData()) {
    dle::LogWarn("failed to sync the downloaded data; %zu progress records are not written",
                 pendingRecords_.size());
    // Dropped rather than kept for later: the resume file then merely knows less than the disk
    // holds, and a resume fetches those bytes again unless a newer record covers them.
    pendingRecords_.clear();
    unsyncedBytes_ = 0;
    return;
  }
  for (const auto& [index, bytes] : pendingRecords_) (void)resume_.writeProgress(index, bytes);
  pendingRecords_.clear();
  unsyncedBytes_ = 0;
  lastSyncMillis_ = timing_.clock->MonotonicMillis();
}

// The temporary file can be longer than the stream, as sizeTemporaryFile() gave it
// bytesToDownload_ bytes; whatever lies past streamedBytes_ must not end up in the result.
bool DownloadGlobalData::trimToStreamedBytes() {
  const std::string path = settings_.tempFilePath();
  int64_t code = 0;
  if (setFileLength(path, code, streamedBytes_)) return true;
  dle::LogError("failed to cut %s to the %llu bytes received", path.c_str(),
                static_cast<unsigned long long>(streamedBytes_.load()));
  DLEErrorStruct error;
  setFileSystemError(code, error, path);
  setCurrentError(error);
  return false;
}

DLEProgressStruct DownloadGlobalData::progress() const {
  DLEProgressStruct record;
  record.bytesDone = progressBytes_.load();
  // Never more than the file, whatever was fetched twice.
  if (bytesToDownload_ != 0 && !settings_.singleStream) {
    record.bytesDone = std::min<uint64_t>(record.bytesDone, bytesToDownload_);
  }
  record.reserved = 0;
  record.state = progressState_.load();
  return record;
}

// A new attempt at a single stream begins at byte 0, so its progress does too. Segmented downloads
// keep theirs, because finished segments stay finished.
void DownloadGlobalData::resetSingleStreamProgress() {
  if (settings_.singleStream) progressBytes_ = 0;
}

// Removes what the download put on disk. A folder made by the download goes as a whole; in a
// folder that was there before, only the temporary file and the resume file are deleted.
void DownloadGlobalData::cleanup() {
  int64_t code = 0;
  if (folderCreated_) {
    if (!removeItemAtPath(settings_.targetFolder, code)) {
      dle::LogError("failed to clean up the created output directory - %s",
                    settings_.targetFolder.c_str());
    }
    return;
  }
  dle::LogTrace("cleaning the output file");
  // The partial data is ours whether this run created the file or resumed
  // it: a clean-up after a changed file must not leave stale bytes behind.
  if (!deleteFile(settings_.tempFilePath(), code)) {
    dle::LogError("failed to delete the output file - %s", settings_.tempFilePath().c_str());
  }
  (void)resume_.remove();
  if (!deleteFile(settings_.resumeFilePath(), code)) {
    dle::LogWarn("[WARN] failed to delete the rqmd file");
  }
}

// The order matters: the flush needs output_ open for its sync and the resume file open for its
// records, so both are closed afterwards. Jobs are cleared before the pool that holds their
// segments.
void DownloadGlobalData::reset() {
  flushProgressRecords();
  output_.close();
  jobPool_.clearAll();
  segmentPool_.clearPool();
  (void)resume_.close();
}
