/*
 * Runs a function on a pthread with a chosen stack size and joins it before returning.
 */
#include "testing/small_stack.h"

#include <pthread.h>

namespace velna::testing {

bool RunOnStackOf(std::size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  // A size the system refuses, such as one below PTHREAD_STACK_MIN, stops here. `work` is passed
  // by address, which stays valid because of the join below.
  const bool made = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                    pthread_create(
                        &thread, &attributes,
                        [](void* argument) -> void* {
                          (*static_cast<const std::function<void()>*>(argument))();
                          return nullptr;
                        },
                        const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (made) pthread_join(thread, nullptr);
  return made;
}

}  // namespace velna::testing
