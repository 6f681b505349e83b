/*
 * Writes log lines to a file that threads and processes may share. Registration fixes the path,
 * opens the stream, creates the cross-process lock and checks the file's size once. After that
 * writeLog takes streamMutex_, then the file lock, has formatLog build the line, and appends it.
 * writeLog and logHeader call each other, so a call made with the mutex held passes useLock=false.
 * The later size checks run on log time, kept in lastLineTime_ by getTimeStr.
 */
#include "foundation/logging/log_target_default.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/logging/internal/file_copy.h"
#include "foundation/logging/internal/log_header_fields.h"
#include "foundation/logging/log_masking.h"
#include "foundation/logging/log_utils.h"
#include "foundation/system/user_file_access.h"

namespace zizi {
namespace {

constexpr char kTokenMessage[] = "Found access/device token. Log skipped.";
const std::string kStars(78, '*');

// Callers may pass null fields; making a std::string or string_view from null is undefined, so
// null becomes empty here.
const char* OrEmpty(const char* text) { return text ? text : ""; }

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

LogTargetDefault::LogTargetDefault(const char* identifier)
    : LogTargetBase(identifier), euid_(std::to_string(static_cast<unsigned>(::geteuid()))) {
  setIdentifier(identifier);
  // The markers of the default name ("ZIZI.trace", ...) count from the start.
  setLogLevel(LOG_LEVEL_INFO);
  // The kernel thread id is always there on Linux.
  threadIdAvailable_ = true;
  initializeXMLTagNameList();
  initializeHeader();
}

// Covers a target destroyed while still registered; after onUnregisterTarget lock_ is already
// null.
LogTargetDefault::~LogTargetDefault() {
  std::lock_guard<std::mutex> guard(streamMutex_);
  if (lock_) {
    lock_->finalize();
    lock_.reset();
  }
  stream_.close();
}

void LogTargetDefault::initializeXMLTagNameList() { xmlTagNames_ = MaskedElementNames(); }

void LogTargetDefault::initializeHeader() {
  header_ = stLogHeader{};
  header_.begin = kStars;
  internal::CollectHeaderFields(header_.fields);
  header_.end = kStars;
}

// Builds the path in a local, so a failure leaves filePath_ as it was.
bool LogTargetDefault::SetStreamPath(const std::string& name) {
  std::string path;
  if (!getTempPath(path) || !appendPath(path, name)) return false;
  filePath_ = path;
  return true;
}

bool LogTargetDefault::SetStreamHandle(LogStream& stream) {
  // The log in a user's folder is that user's, also when root writes it.
  VORERaruz::ScopedUserFileAccess access(filePath_);
  // Nothing is opened below a linked folder.
  if (filePath_.empty() || !access.usable() || internal::ParentIsLink(filePath_)) {
    stream.close();
    stream.markFailed();
    return false;
  }
  // A link in place of the log is deleted and replaced by a plain file.
  struct stat st {};
  // lstat looks at the link itself, and unlink removes the link while its target stays. A missing
  // file is no error at this point.
  if (::lstat(filePath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::unlink(filePath_.c_str()) != 0) {
    stream.close();
    stream.markFailed();
    return false;
  }
  stream.close();
  bool created = false;
  if (!stream.openAppend(filePath_, &created)) return false;
  // An existing file keeps its mode. A failed change is reported on stderr and the log is used all
  // the same.
  if (created) {
    // The umask may have cut bits; the log is always 0644.
    if (::fchmod(stream.fd(), 0644) != 0) {
      std::fprintf(stderr, "\n Error Set File permissions. errno = %s", strerror(errno));
    }
  }
  return true;
}

bool LogTargetDefault::onRegisterTarget() {
  std::lock_guard<std::mutex> guard(streamMutex_);
  if (!fileReady_) return false;
  if (filePath_.empty() && !SetStreamPath(fileName_)) return false;
  if (!SetStreamHandle(stream_)) return false;
  // The stream is opened first, so the file exists when the lock is created on its path.
  if (!lock_) {
    lock_ = std::make_unique<BinaryLock>();
    // A lock that cannot be made leaves the writers to their own mutex.
    (void)lock_->create(filePath_, kLockProjectId);
  }
  euid_ = std::to_string(static_cast<unsigned>(::geteuid()));
  lastSegmentCheck_ = lastLineTime_ = NowSeconds();
  // Rotation copies and then truncates, so it runs under the lock; without the lock the check is
  // left to a later line.
  if (AcquireFileLock()) {
    SegmentLogFile();
    ReleaseFileLock();
  }
  registered_ = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  std::lock_guard<std::mutex> guard(streamMutex_);
  stream_.close();
  if (lock_) {
    lock_->finalize();
    lock_.reset();
  }
  lockUnavailable_ = false;
  registered_ = false;
  return true;
}

bool LogTargetDefault::AcquireFileLock() {
  if (!lock_ || !lock_->attached()) return false;
  // After one time-out the lock is taken to be stuck: later lines only try,
  // so that a stuck holder delays this writer once, by the bound.
  const auto bound = lockUnavailable_ ? std::chrono::milliseconds(0) : lockWaitBound_;
  if (lock_->wait(bound)) {
    lockUnavailable_ = false;
    return true;
  }
  lockUnavailable_ = true;
  return false;
}

void LogTargetDefault::ReleaseFileLock() {
  if (lock_) (void)lock_->release();
}

bool LogTargetDefault::writeLog(int level, const char* sessionId, const char* domain,
                                const char* subDomain, const char* component, const char* tag,
                                const char* detail, const char* format, va_list* arguments,
                                uint64_t time, bool useLock) {
  // Dropping a line below the level counts as success and happens before either lock is taken.
  if (level < getLogLevel()) return true;

  std::unique_lock<std::mutex> guard(streamMutex_, std::defer_lock);
  bool fileLocked = false;
  if (useLock) {
    guard.lock();
    fileLocked = AcquireFileLock();
    // lastLineTime_ still belongs to the previous line here. With the last check at 1000, a line
    // stamped 1905 does not count itself; the line after it sees 905 >= 900 and triggers the
    // check.
    if (fileLocked && lastLineTime_ - lastSegmentCheck_ >= kSegmentCheckInterval &&
        SegmentLogFile()) {
      lastSegmentCheck_ = lastLineTime_;
    }
  }
  // Passes false because a std::mutex must not be locked twice by one thread. The header comes
  // before the thread_local buffers are filled, since the nested writeLog calls use the same ones.
  if (headerPending_)
    logHeader(LOG_LEVEL_INFO, sessionId, domain, subDomain, component, nullptr, false);

  const char* message = OrEmpty(format);
  thread_local char buffer[kMessageBufferSize];
  // Formatting reads a copy, so the caller's va_list is not consumed. Without arguments the format
  // is plain text and keeps its percent signs.
  if (arguments && format) {
    va_list copy;
    va_copy(copy, *arguments);
    const int length = getLogMessage(buffer, sizeof buffer, format, &copy);
    va_end(copy);
    if (length < 0) buffer[0] = '\0';
    message = buffer;
  }
  thread_local std::string line;
  formatLog(time, level, sessionId, domain, subDomain, component, tag, detail, message, line);
  WriteStream(line);

  if (fileLocked) ReleaseFileLock();
  return true;
}

void LogTargetDefault::logHeader(int level, const char* sessionId, const char* domain,
                                 const char* subDomain, const char* component,
                                 const stLogHeader* header, bool useLock) {
  // A copy is printed, so the mutex is free again when write() calls writeLog, which locks it
  // itself if useLock is true.
  stLogHeader block;
  {
    std::unique_lock<std::mutex> guard(streamMutex_, std::defer_lock);
    if (useLock) guard.lock();
    // Cleared before the block is written; otherwise the first header line would make writeLog
    // start the header again, without end.
    headerPending_ = false;
    if (header && header->merge) {
      // Merging changes the stored header: a known label gets the new value, a new one is added,
      // and an empty begin or end keeps the stored text. A header without merge is printed but not
      // stored.
      if (!header->begin.empty()) header_.begin = header->begin;
      for (const auto& [label, value] : header->fields) header_.fields[label] = value;
      if (!header->end.empty()) header_.end = header->end;
    }
    block = header && !header->merge ? *header : header_;
  }
  auto write = [&](const std::string& text) {
    // Null arguments make writeLog take the text as it stands, so a percent sign in a value is not
    // read as a format.
    writeLog(level, sessionId, domain, subDomain, component, nullptr, nullptr, text.c_str(),
             nullptr, 0, useLock);
  };
  if (!block.begin.empty()) write(block.begin);
  for (const auto& [label, value] : block.fields) write(label + value);
  if (!block.end.empty()) write(block.end);
}

void LogTargetDefault::WriteStream(const std::string& text) { stream_.write(text, "\n"); }

void LogTargetDefault::formatLog(uint64_t time, int level, const char* sessionId,
                                 const char* domain, const char* subDomain,
                                 const char* component, const char* tag, const char* detail,
                                 const char* message, std::string& out) {
  thread_local std::string text;
  thread_local std::string stamp;
  const std::string_view original = OrEmpty(message);
  int label = level;
  // The check sees the finished message, so a token passed as an argument is caught too. The level
  // filter has already used the original level; just the label changes.
  if (ContainsSignInToken(original)) {
    label = LOG_LEVEL_WARN;
    text = kTokenMessage;
  } else {
    MaskCredentials(original, xmlTagNames_, text);
  }
  getTimeStr(time, stamp);

  out.clear();
  out += stamp;
  out += separator_;
  out += '[';
  out += LogLevelName(label);
  out += ']';
  // An empty field still gets its separator, which keeps the message in eleventh place.
  for (const char* field : {sessionId, domain, subDomain, component, tag, detail}) {
    out += separator_;
    out += OrEmpty(field);
  }
  out += separator_;
  out += threadIdAvailable_ ? getCurrentThreadID() : std::string();
  out += separator_;
  out += euid_;
  out += separator_;
  out += text;
}

void LogTargetDefault::getTimeStr(uint64_t time, std::string& out) {
  int64_t seconds = 0;
  int64_t micros = 0;
  // 1765275308123 gives 1765275308 seconds and 123000 microseconds, so the stamp ends in ":123".
  // Threads sharing a target need streamMutex_ here, as lastLineTime_ and the stamp cache change.
  if (time != 0) {
    seconds = static_cast<int64_t>(time / 1000);
    micros = static_cast<int64_t>(time % 1000) * 1000;
  } else {
    timeval now{};
    getCurrentTime(now);
    seconds = now.tv_sec;
    micros = now.tv_usec;
  }
  lastLineTime_ = seconds;
  // The costly conversion runs once per change of second. If localtime_r fails, the stamp is just
  // the milliseconds part.
  if (seconds != cachedSecond_) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    char buffer[64] = "";
    if (localtime_r(&when, &local)) strftime(buffer, sizeof buffer, "%x %X", &local);
    cachedStamp_ = buffer;
    cachedSecond_ = seconds;
  }
  char millis[16];
  std::snprintf(millis, sizeof millis, ":%.3d", static_cast<int>(micros / 1000));
  out = cachedStamp_;
  out += millis;
}

const std::string& LogTargetDefault::getCurrentThreadID() {
  thread_local const std::string id = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  return id;
}

// Applies the masking of formatLog without its sign-in token check.
void LogTargetDefault::hideDataOfXMLTag(const std::string& message, std::string& text) const {
  MaskCredentials(message, xmlTagNames_, text);
}

// Levels are matched exactly: trace gives 52,428,800 bytes, while a value such as 35 falls to the
// 10 MiB default.
int64_t LogSizeLimit(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE:
      return 50LL * 1024 * 1024;
    case LOG_LEVEL_DEBUG:
      return 20LL * 1024 * 1024;
    default:
      return 10LL * 1024 * 1024;
  }
}

}  // namespace zizi
