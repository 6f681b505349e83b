#pragma once

#include <string>

#include "testing/util_log_recorder.h"

namespace velna::startup_testing {

using UtilLogRecorder = VORERaruz::testing::UtilLogRecorder;

// The folder of the start-up subsystem's test fixtures.
std::string TestDataPath(const std::string& relative);

}  // namespace velna::startup_testing
