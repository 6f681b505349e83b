/*
 * Joins a fixture's relative path to the source folder fixed at compile time.
 */
#include "startup/testsupport/util_log_recorder_testutil.h"

namespace velna::startup_testing {

std::string TestDataPath(const std::string& relative) {
  return std::string(VELNA_STARTUP_SOURCE_DIR) + "/" + relative;
}

}  // namespace velna::startup_testing
