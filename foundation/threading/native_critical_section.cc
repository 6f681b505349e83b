/*
 * Wraps one pthread mutex whose type is fixed at construction, recursive for a named section and
 * default for an unnamed one.
 */
#include "foundation/threading/native_critical_section.h"

namespace VORERaruz {

NativeCriticalSection::NativeCriticalSection(const std::string& name)
    : name_(name), usesMutex_(name.empty()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes,
                            usesMutex_ ? PTHREAD_MUTEX_DEFAULT : PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  // The mutex keeps its type after the attributes are destroyed.
  pthread_mutexattr_destroy(&attributes);
}

NativeCriticalSection::~NativeCriticalSection() { pthread_mutex_destroy(&mutex_); }

int NativeCriticalSection::enter() { return pthread_mutex_lock(&mutex_); }

int NativeCriticalSection::leave() { return pthread_mutex_unlock(&mutex_); }

}  // namespace VORERaruz
