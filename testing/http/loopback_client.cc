#include "testing/http/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velna::testing {

velna::ScopedFd ConnectToLoopback(uint16_t port, std::chrono::seconds timeout) {
  velna::ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval limit{};
  limit.tv_sec = timeout.count();
  // The send time-out bounds the connect too (a server whose backlog is
  // full leaves it waiting).
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return velna::ScopedFd();
  }
  return fd;
}

}  // namespace velna::testing
