#pragma once

#include <cstddef>
#include <functional>

namespace velna::testing {

// Runs `work` on a new thread whose stack is `stackBytes` long and waits for
// it to end; false, with `work` not run, when the thread cannot be made.
// For code that must hold on the small stacks of other threads (a signal
// handler that runs on whichever thread the signal finds).
bool RunOnStackOf(std::size_t stackBytes, const std::function<void()>& work);

}  // namespace velna::testing
