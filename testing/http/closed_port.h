#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {

// A loopback port of this test's own at which nobody listens: a TCP socket
// bound to 127.0.0.1 with a port chosen by the kernel and (unless asked) never listening,
// kept for the object's lifetime. Connections to it are refused, and no
// other process can bind the port meanwhile (unlike a fixed port such as 9,
// which anything on the machine may open, or a port that was free a moment
// ago).
//
// With `listening`, the socket listens but nothing ever accepts, reads or
// answers: a connection to it is made (the kernel's backlog takes it) and
// then stalls, as a server that hangs does.
class ClosedLoopbackPort {
 public:
  explicit ClosedLoopbackPort(bool listening = false);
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
