/*
 * Runs a procedure on a pthread and lets the owner ask it to stop. createNativeThread passes the
 * new thread a record with a shared stop flag, and threadProcHandlerMac publishes that flag in a
 * thread-local before it calls the procedure. waitForFinish can set the same flag and then joins,
 * so a cancel takes effect only if the procedure polls StopRequested.
 */
#include "foundation/threading/native_thread.h"

#include <cerrno>

namespace VORERaruz {
namespace {

// The stop flag of the NativeThread procedure running on this thread.
thread_local std::atomic<bool>* t_stopFlag = nullptr;

void* threadProcHandlerMac(void* argument) {
  std::unique_ptr<NativeThreadData> data(static_cast<NativeThreadData*>(argument));
  // The raw pointer stays valid while the procedure runs, even if the NativeThread is destroyed
  // meanwhile, because `data` holds its own reference to the flag.
  t_stopFlag = data->stopRequested.get();
  data->function(data->argument);
  t_stopFlag = nullptr;
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(bool detached) : detached_(detached) {}

NativeThread::~NativeThread() = default;

bool NativeThread::createNativeThread(void (*fn)(void*), void* arg, pthread_t* outHandle) {
  if (!fn) return false;
  auto stopFlag = std::make_shared<std::atomic<bool>>(false);
  auto data = std::make_unique<NativeThreadData>();
  data->function = fn;
  data->argument = arg;
  data->stopRequested = stopFlag;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes,
                              detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  pthread_t handle{};
  int result = pthread_create(&handle, &attributes, threadProcHandlerMac, data.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) return false;  // `data` is freed here
  data.release();                 // the new thread owns it now

  handle_ = handle;
  started_ = true;
  stopRequested_ = std::move(stopFlag);
  if (outHandle) *outHandle = handle;
  return true;
}

bool NativeThread::waitForFinish(int* outCode, bool cancel) {
  if (!started_) return false;
  if (detached_) {
    // A detached thread cannot be joined; its handle may already be reused.
    if (outCode) *outCode = EINVAL;
    return false;
  }
  if (cancel && stopRequested_) stopRequested_->store(true);
  int result = pthread_join(handle_, nullptr);
  if (outCode) *outCode = result;
  if (result != 0) return false;
  // Joining the same handle twice is undefined, so clearing this makes a second call return early.
  started_ = false;
  handle_ = pthread_t{};
  stopRequested_.reset();
  return true;
}

bool NativeThread::StopRequested() { return t_stopFlag && t_stopFlag->load(); }

}  // namespace VORERaruz
