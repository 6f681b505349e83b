/*
 * Implements ServerStream directly over a socket with recv() and send(). The stream borrows the
 * descriptor and never closes it, so the socket must outlive it.
 */
#include "testing/http/server_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velna::testing {
namespace {

class PlainStream : public ServerStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  ssize_t Read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = recv(fd_, buffer, size, 0);
      // A signal that interrupts the call is no error for the caller, so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : n;
    }
  }

  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      // MSG_NOSIGNAL: a client that went away must not kill the test with SIGPIPE.
      ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // send() may take part of the data: after 300 of 1000 bytes the loop goes on with 700.
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ServerStream> MakePlainStream(int fd) {
  return std::make_unique<PlainStream>(fd);
}

}  // namespace velna::testing
