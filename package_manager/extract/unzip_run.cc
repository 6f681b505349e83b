// Whole-archive and single-entry extraction of UnzipHandler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "foundation/logging/util_log.h"
#include "package_manager/extract/internal/central_directory.h"
#include "package_manager/extract/internal/entry_writer.h"
#include "package_manager/extract/internal/pread_file_funcs.h"
#include "package_manager/extract/internal/safe_paths.h"
#include "package_manager/extract/internal/writer_pool.h"
#include "package_manager/extract/unzip_handler.h"

namespace velna::PackageDownloadManager {
namespace {

using zip_internal::CentralDirectory;
using zip_internal::CentralEntry;
using zip_internal::EntryKind;
using zip_internal::EntryPlan;
using zip_internal::EntryWriter;
using zip_internal::OpenDestination;
using zip_internal::RoomFor;

constexpr const char* kComponent = "UnzipHandler";
constexpr int kError = 50;
constexpr size_t kOverlappedBufferSize = 262144;
constexpr size_t kBufferSize = 65536;
constexpr size_t kWholeArchiveBufferSize = 262144;

// Carries the workers' callback calls to the thread that runs the handler
// and their answers back: each worker waits for its own answer, so an
// entry's calls keep their order and the callback is never called on two
// threads. With the default callback nothing is carried.
class CallbackServer {
 public:
  CallbackServer(ZLibCallback callback, size_t workers)
      : callback_(callback),
        active_(callback != &zip_internal::DefaultUnzipCallback),
        running_(workers) {}

  // Worker side: blocks until the serving thread has answered.
  ZLibCallbackAction call(ZLibCBData* data) {
    if (!active_) return kZLibContinue;
    Request request{data};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&request);
    serverWake_.notify_one();
    workerWake_.wait(lock, [&] { return request.answered; });
    return request.result;
  }

  void workerDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    serverWake_.notify_one();
  }

  // Serving side: answers calls until every worker is done. The lock is not
  // held while the callback runs.
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      serverWake_.wait(lock, [&] { return !queue_.empty() || running_ == 0; });
      if (queue_.empty()) return;
      while (!queue_.empty()) {
        Request* request = queue_.front();
        queue_.pop_front();
        lock.unlock();
        const ZLibCallbackAction result = callback_(request->data);
        lock.lock();
        request->result = result;
        request->answered = true;
      }
      workerWake_.notify_all();
    }
  }

 private:
  struct Request {
    ZLibCBData* data;
    ZLibCallbackAction result = kZLibContinue;
    bool answered = false;
  };

  ZLibCallback callback_;
  bool active_;
  std::mutex mutex_;
  std::condition_variable serverWake_;
  std::condition_variable workerWake_;
  std::deque<Request*> queue_;
  size_t running_;
};

class ServerSink : public zip_internal::CallbackSink {
 public:
  explicit ServerSink(CallbackServer& server) : server_(server) {}
  ZLibCallbackAction call(ZLibCBData* data) override { return server_.call(data); }
  void workerExits() override { server_.workerDone(); }

 private:
  CallbackServer& server_;
};

}  // namespace

// One extraction by a handler: the whole archive or its current entry.
class UnzipRun {
 public:
  explicit UnzipRun(UnzipHandler& handler) : h_(handler), directory_(*handler.directory_) {}

  bool extractAll(const std::string& destination, bool flatten, uint32_t mode);
  bool extractCurrent(const std::string& destination, bool flatten, uint32_t mode,
                      bool overlapped);

 private:
  uint32_t modeFor(size_t index, uint32_t mode) const {
    return mode == UnzipHandler::kEntryMode ? zip_internal::EntryMode(directory_.entries[index])
                                            : mode;
  }
  bool plan(size_t index, const std::string& destination, bool flatten, EntryPlan* out) {
    return zip_internal::PlanEntryOrLog(directory_, index, destination, flatten, out);
  }
  bool makeParents(const EntryPlan& plan, bool whole) {
    return parents_.make(destinationFd_.get(), plan, whole);
  }
  bool prepareFolder(const EntryPlan& plan, uint32_t mode);
  bool recordLink(size_t index, const EntryPlan& plan, uint32_t mode,
                  const std::string& destination);
  bool writeFiles(const std::vector<size_t>& files, const std::vector<EntryPlan>& plans,
                  uint32_t mode);

  UnzipHandler& h_;
  const CentralDirectory& directory_;
  ScopedFd destinationFd_;
  zip_internal::ParentMaker parents_;
};

bool UnzipRun::prepareFolder(const EntryPlan& plan, uint32_t mode) {
  if (!makeParents(plan, true)) return false;
  ZLibCBData data;
  data.action = kZLibEntryFinished;
  data.userData = h_.callbackData_.userData;
  data.entryName = plan.name.c_str();
  data.outputPath = plan.outputPath.c_str();
  data.isDirectory = true;
  const ZLibCallbackAction answer = h_.callback_(&data);
  if (answer == kZLibStop) return false;
  if (answer == kZLibSkip) return true;
  if (mode != 0 && mode != UnzipHandler::kEntryMode && !plan.components.empty()) {
    // Applied after the folder's contents are in place.
    h_.folderModes_[plan.outputPath] = mode;
  }
  return true;
}

bool UnzipRun::recordLink(size_t index, const EntryPlan& plan, uint32_t mode,
                          const std::string& destination) {
  UnzipHandler::LinkRecord record;
  if (!EntryWriter::ReadEntry(*h_.handle_, directory_, index, zip_internal::kMaxLinkTarget,
                              &record.target)) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to read the link %s",
                       plan.outputPath.c_str());
    return false;
  }
  record.entryName = plan.name;
  record.mode = mode;
  record.destination = destination;
  record.components = plan.components;
  h_.links_[plan.outputPath] = std::move(record);
  return true;
}

bool UnzipRun::writeFiles(const std::vector<size_t>& files, const std::vector<EntryPlan>& plans,
                          uint32_t mode) {
  void* user = h_.callbackData_.userData;
  const size_t wanted = std::min<size_t>(h_.threadCount_, files.size());
  if (wanted <= 1) {
    EntryWriter writer(destinationFd_.get(), h_.buffer_.get(), kWholeArchiveBufferSize, user);
    zip_internal::DirectCallbackSink sink(h_.callback_);
    for (size_t index : files) {
      if (!writer.writeFile(*h_.handle_, directory_, index, plans[index], modeFor(index, mode),
                            sink)) {
        return false;
      }
    }
    return true;
  }

  CallbackServer server(h_.callback_, wanted);
  ServerSink sink(server);
  zip_internal::WriterPool pool(h_.archiveFd_.get(), destinationFd_.get(), directory_, user,
                                sink);
  const size_t started = pool.start(wanted);
  // Workers that did not start never end: the server stops waiting for them.
  for (size_t i = started; i < wanted; ++i) server.workerDone();
  if (started == 0) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to start the extraction threads");
    return false;
  }
  for (size_t index : files) pool.add(index, plans[index], modeFor(index, mode));
  pool.close();
  server.serve();
  return pool.wait();
}

bool UnzipRun::extractAll(const std::string& destination, bool flatten, uint32_t mode) {
  if (!h_.createFolder(destination)) {
    VORERaruz::UtilLog(kError, kComponent, "Folder creation failed: %s", destination.c_str());
    return false;
  }
  if (directory_.entries.empty()) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to get file count.");
    return false;
  }
  if (!h_.gotoFirstFile(nullptr)) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to go to First File.");
    return false;
  }
  h_.links_.clear();
  h_.folderModes_.clear();
  destinationFd_ = OpenDestination(destination);
  if (!destinationFd_) {
    VORERaruz::UtilLog(kError, kComponent, "Folder creation failed: %s", destination.c_str());
    return false;
  }

  const size_t count = directory_.entries.size();
  std::vector<EntryPlan> plans(count);
  for (size_t i = 0; i < count; ++i) {
    if (!plan(i, destination, flatten, &plans[i])) return false;
  }
  if (!RoomFor(destinationFd_.get(), destination,
               zip_internal::DeclaredOutputBytes(directory_, plans))) {
    return false;
  }

  // Folders and parents first, on this thread; links read; then the files
  // on the workers; then companions, links and folder modes.
  const std::vector<bool> replaced = zip_internal::ReplacedEntries(plans);
  std::vector<size_t> files;
  std::vector<size_t> companions;
  for (size_t i = 0; i < count; ++i) {
    const EntryPlan& p = plans[i];
    if (replaced[i]) continue;
    switch (p.kind) {
      case EntryKind::kMacMetadata:
        break;
      case EntryKind::kFolder:
        if (!prepareFolder(p, modeFor(i, mode))) return false;
        break;
      case EntryKind::kLink:
        if (!makeParents(p, false) || !recordLink(i, p, modeFor(i, mode), destination))
          return false;
        break;
      case EntryKind::kAppleDouble:
        if (!makeParents(p, false)) return false;
        companions.push_back(i);
        break;
      case EntryKind::kFile:
        if (!makeParents(p, false)) return false;
        files.push_back(i);
        break;
    }
  }
  if (!writeFiles(files, plans, mode)) return false;
  EntryWriter writer(destinationFd_.get(), h_.buffer_.get(), kBufferSize,
                     h_.callbackData_.userData);
  for (size_t index : companions) {
    if (!writer.applyAppleDouble(*h_.handle_, directory_, index, plans[index])) return false;
  }
  const bool linked = h_.makeLinks(true);
  h_.links_.clear();
  h_.applyFolderModes();
  return linked;
}

bool UnzipRun::extractCurrent(const std::string& destination, bool flatten, uint32_t mode,
                              bool overlapped) {
  if (!h_.createFolder(destination)) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to create destinationFolder '%s'.  %s",
                       destination.c_str(), strerror(errno));
    return false;
  }
  destinationFd_ = OpenDestination(destination);
  if (!destinationFd_ || directory_.entries.empty()) return false;
  const size_t index = h_.current_;
  EntryPlan p;
  if (!plan(index, destination, flatten, &p)) return false;
  const uint32_t entryMode = modeFor(index, mode);
  switch (p.kind) {
    case EntryKind::kMacMetadata:
      return true;
    case EntryKind::kFolder:
      return prepareFolder(p, entryMode);
    case EntryKind::kLink:
      return makeParents(p, false) && recordLink(index, p, entryMode, destination);
    case EntryKind::kAppleDouble: {
      if (!makeParents(p, false)) return false;
      EntryWriter writer(destinationFd_.get(), h_.buffer_.get(), kBufferSize,
                         h_.callbackData_.userData);
      return writer.applyAppleDouble(*h_.handle_, directory_, index, p);
    }
    case EntryKind::kFile:
      break;
  }
  if (!RoomFor(destinationFd_.get(), destination, directory_.entries[index].uncompressedSize) ||
      !makeParents(p, false)) {
    return false;
  }
  EntryWriter writer(destinationFd_.get(), h_.buffer_.get(),
                     overlapped ? kOverlappedBufferSize : kBufferSize,
                     h_.callbackData_.userData);
  zip_internal::DirectCallbackSink sink(h_.callback_);
  return writer.writeFile(*h_.handle_, directory_, index, p, entryMode, sink);
}

bool UnzipHandler::unzipTo(const char* destination, bool flatten, uint32_t mode) {
  if (!handle_ || !destination) return false;
  return UnzipRun(*this).extractAll(destination, flatten, mode);
}

bool UnzipHandler::unzipFile(const char* destination, bool flatten, uint32_t mode,
                             bool overlapped) {
  if (!handle_) return false;
  const std::string target = destination ? destination : defaultDestination_;
  return UnzipRun(*this).extractCurrent(target, flatten, mode, overlapped);
}

bool UnzipHandler::makeLinks(bool callBack) {
  bool ok = true;
  std::string openDestination;
  ScopedFd destinationFd;
  for (const auto& [path, link] : links_) {
    if (!destinationFd || openDestination != link.destination) {
      destinationFd = OpenDestination(link.destination);
      openDestination = link.destination;
    }
    if (!destinationFd || link.components.empty()) {
      ok = false;
      continue;
    }
    std::string base = link.destination;
    if (base.empty() || base.back() != '/') base += '/';
    auto isLink = [&](const std::string& relative) {
      if (links_.count(base + relative)) return true;
      struct stat st {};
      return ::fstatat(destinationFd.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(st.st_mode);
    };
    if (!zip_internal::LinkTargetStaysInside(link.components, link.target, isLink)) {
      VORERaruz::UtilLog(kError, kComponent, "Refused link %s -> %s: it leaves the destination",
                         path.c_str(), link.target.c_str());
      ok = false;
      continue;
    }
    ScopedFd parent = zip_internal::OpenDirBeneath(
        destinationFd.get(),
        zip_internal::JoinComponents(link.components, link.components.size() - 1));
    const char* leaf = link.components.back().c_str();
    bool made = parent && ::symlinkat(link.target.c_str(), parent.get(), leaf) == 0;
    if (!made && parent && errno == EEXIST) {
      struct stat st {};
      if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode) && ::unlinkat(parent.get(), leaf, 0) == 0) {
        made = ::symlinkat(link.target.c_str(), parent.get(), leaf) == 0;
      } else {
        errno = EEXIST;
      }
    }
    if (!made) {
      VORERaruz::UtilLog(kError, kComponent, "Failed to create the link %s: %s", path.c_str(),
                         strerror(errno));
      ok = false;
      continue;
    }
    if (callBack) {
      ZLibCBData data;
      data.action = kZLibEntryFinished;
      data.userData = callbackData_.userData;
      data.entryName = link.entryName.c_str();
      data.outputPath = path.c_str();
      if (callback_(&data) == kZLibStop) break;
    }
  }
  return ok;
}

void UnzipHandler::applyFolderModes() {
  // Reverse order visits a folder's sub-folders before the folder itself.
  for (auto it = folderModes_.rbegin(); it != folderModes_.rend(); ++it) {
    ScopedFd folder(::open(it->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || ::fchmod(folder.get(), zip_internal::MaskedPermissions(it->second)) != 0) {
      VORERaruz::UtilLog(kError, kComponent, "Failed to set the mode of %s: %s",
                         it->first.c_str(), strerror(errno));
    }
  }
  folderModes_.clear();
}

bool UnzipHandler::handleSymlinks() {
  const bool ok = makeLinks(false);
  applyFolderModes();
  return ok;
}

}  // namespace velna::PackageDownloadManager
