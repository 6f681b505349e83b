/*
 * Keeps a per-thread pointer to the current stop flag; each scope saves the previous pointer and
 * restores it, so scopes must end in reverse order.
 */
#include "foundation/threading/thread_stop.h"

namespace VORERaruz {
namespace {

thread_local const std::atomic<bool>* t_stop = nullptr;

}  // namespace

ThreadStopScope::ThreadStopScope(const std::atomic<bool>& stop) : previous_(t_stop) {
  t_stop = &stop;
}

ThreadStopScope::~ThreadStopScope() { t_stop = previous_; }

const std::atomic<bool>* ThreadStopFlag() { return t_stop; }

bool ThreadStopRequested() { return t_stop != nullptr && t_stop->load(); }

}  // namespace VORERaruz
