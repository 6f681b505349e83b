#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {

// A client's connection to 127.0.0.1:`port` for tests that speak to a
// loopback server by hand. The connect, and every later read and write, give
// up after `timeout`. An invalid descriptor when the connection fails.
velna::ScopedFd ConnectToLoopback(uint16_t port,
                                  std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace velna::testing
