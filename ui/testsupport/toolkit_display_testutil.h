#pragma once

#include <string>

namespace velna::testing {

// Starts the test process's Xvfb display (SharedXvfbDisplay) and the toolkit
// on it. Empty when both are ready; otherwise why not, for GTEST_SKIP.
std::string ToolkitDisplayUnavailable();

}  // namespace velna::testing
