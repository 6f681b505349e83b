/*
 * Extracts archive entries one call at a time, after checks on the whole archive. `start` plans
 * the entries and checks the room before it creates the pool, so a set `pool_` means that `plans_`
 * and `replaced_` are filled. `extract` then hands files to the pool and runs other kinds through
 * the handler on the calling thread. Failures are kept in two places, `failedHere_` for the
 * calling thread and the pool's own state, which `failed` and `failedEntry` combine.
 */
#include "package_manager/extract/unzip_entry_pool.h"

#include <algorithm>
#include <utility>

#include "foundation/logging/util_log.h"
#include "package_manager/extract/internal/central_directory.h"
#include "package_manager/extract/internal/entry_writer.h"
#include "package_manager/extract/internal/writer_pool.h"

namespace velna::PackageDownloadManager {
namespace {

using zip_internal::EntryKind;

constexpr const char* kComponent = "UnzipHandler";
constexpr int kError = 50;

}  // namespace

UnzipEntryPool::UnzipEntryPool(UnzipHandler& handler, std::string destination)
    : h_(handler), destination_(std::move(destination)) {}

// Defined here because deleting the unique_ptr members needs the complete types, which the header
// only declares.
UnzipEntryPool::~UnzipEntryPool() = default;

bool UnzipEntryPool::start() {
  if (!h_.handle_ || pool_) return false;
  if (!h_.createFolder(destination_) ||
      !(destinationFd_ = zip_internal::OpenDestination(destination_))) {
    VORERaruz::UtilLog(kError, kComponent, "Folder creation failed: %s", destination_.c_str());
    return false;
  }
  const zip_internal::CentralDirectory& directory = *h_.directory_;
  plans_.resize(directory.entries.size());
  for (size_t i = 0; i < plans_.size(); ++i) {
    if (!zip_internal::PlanEntryOrLog(directory, i, destination_, false, &plans_[i])) {
      failedHere_ = i;
      return false;
    }
  }
  replaced_ = zip_internal::ReplacedEntries(plans_);
  if (!zip_internal::RoomFor(destinationFd_.get(), destination_,
                             zip_internal::DeclaredOutputBytes(directory, plans_))) {
    return false;
  }
  parents_ = std::make_unique<zip_internal::ParentMaker>();
  // The workers call the callback themselves, on their own threads.
  sink_ = std::make_unique<zip_internal::DirectCallbackSink>(h_.callback_);
  pool_ = std::make_unique<zip_internal::WriterPool>(
      h_.archiveFd_.get(), destinationFd_.get(), directory, h_.callbackData_.userData, *sink_);
  // A thread count of 0 still asks for one worker.
  if (pool_->start(std::max(1u, h_.threadCount_)) == 0) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to start the extraction threads");
    pool_.reset();
    return false;
  }
  return true;
}

bool UnzipEntryPool::extract(uint64_t number) {
  if (!pool_ || failed() || number >= plans_.size()) return false;
  const size_t index = static_cast<size_t>(number);
  const zip_internal::EntryPlan& plan = plans_[index];
  // A later entry of the same name is the one written.
  if (replaced_[index]) return true;
  if (plan.kind == EntryKind::kFile) {
    // Folders are made here, so the workers only create files.
    if (!parents_->make(destinationFd_.get(), plan, false)) {
      failedHere_ = number;
      return false;
    }
    pool_->add(index, plan, zip_internal::EntryMode(h_.directory_->entries[index]));
    return true;
  }
  // unzipFile is given no index, so moveTo has to select the entry first.
  if (!h_.moveTo(index) ||
      !h_.unzipFile(destination_.c_str(), false, UnzipHandler::kEntryMode, true)) {
    failedHere_ = number;
    return false;
  }
  return true;
}

// Waits without closing the pool, so further entries can be handed in after a true answer.
bool UnzipEntryPool::finish() { return pool_ && !failed() && pool_->wait(); }

bool UnzipEntryPool::failed() const {
  return failedHere_ != kNoEntry || (pool_ && pool_->failed());
}

uint64_t UnzipEntryPool::failedEntry() const {
  // A failure on the calling thread takes precedence, even when a worker failed earlier.
  if (failedHere_ != kNoEntry) return failedHere_;
  if (!pool_) return kNoEntry;
  const size_t index = pool_->firstFailure();
  // The pool's marker is SIZE_MAX, which differs from UINT64_MAX where size_t has 32 bits, so it
  // is translated and not just widened.
  return index == zip_internal::WriterPool::kNoEntry ? kNoEntry : index;
}

}  // namespace velna::PackageDownloadManager
