#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {

// A loopback port of this test's own at which nobody listens: a TCP socket
// bound to 127.0.0.1 with a port chosen by the kernel and never listening,
// kept for the object's lifetime. Connections to it are refused, and no
// other process can bind the port meanwhile (unlike a fixed port such as 9,
// which anything on the machine may open, or a port that was free a moment
// ago).
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;

 private:
  velna::ScopedFd socket_;
  uint16_t port_ = 0;
};

}  // namespace velna::testing
