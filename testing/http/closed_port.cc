#include "testing/http/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace velna::testing {

ClosedLoopbackPort::ClosedLoopbackPort(bool listening)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Bound without SO_REUSEADDR and never listening: the port stays this
  // object's, and a connection to it is refused.
  if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot reserve a loopback port");
  }
  if (listening && ::listen(socket_.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

std::string ClosedLoopbackPort::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace velna::testing
