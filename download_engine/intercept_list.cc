/*
 * Keeps client callbacks in one vector per kind and runs them under the list's mutex. The methods
 * all take that same non-recursive lock, so a callback must not call any of them on this list.
 */
#include "download_engine/intercept_list.h"

void InterceptList::add(IDleIntercept::InterceptType kind, IDleIntercept* intercept) {
  if (intercept == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  byKind_[kind].push_back(intercept);
}

int InterceptList::dispatch(IDleIntercept::InterceptType kind, const void* payload,
                            unsigned int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKind_.find(kind);
  if (found == byKind_.end()) return 0;
  int result = 0;
  for (IDleIntercept* intercept : found->second) {
    // Overwritten by each call, so an earlier result other than the stop code is lost.
    result = intercept->execute(kind, payload, size);
    if (result == kDleInterceptStop) return kDleInterceptStop;
  }
  return result;
}

bool InterceptList::hasAny(IDleIntercept::InterceptType kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKind_.find(kind);
  return found != byKind_.end() && !found->second.empty();
}
