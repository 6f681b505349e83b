#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "download_engine/dle_records.h"

// The intercepts registered with one download, by kind, in registration
// order. The objects are the client's; the list never deletes them.
//
// Threading: add and dispatch may be called from any thread. Dispatch holds
// the list's mutex across the calls of `execute`, so calls for one download
// never overlap; an intercept must not call back into the handle.
class InterceptList {
 public:
  // Appends `intercept` for `kind`; an object may be added several times.
  // Null is ignored (the caller records the error).
  void add(IDleIntercept::InterceptType kind, IDleIntercept* intercept);

  // Calls every object registered for `kind` in order. An object returning
  // -5 ends the dispatch with -5; otherwise the last object's result (0 when
  // none is registered).
  int dispatch(IDleIntercept::InterceptType kind, const void* payload, unsigned int size);

  bool hasAny(IDleIntercept::InterceptType kind) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, std::vector<IDleIntercept*>> byKind_;
};
