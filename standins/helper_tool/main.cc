// The privileged helper tool: one request on standard input, one answer on
// standard output (standins/helper_tool/helper_tool.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "standins/helper_tool/helper_tool.h"

namespace {

constexpr size_t kMaxRequest = 1 << 16;
constexpr int kReadBoundMillis = 30000;

// The request: everything up to the end of input, at most kMaxRequest
// bytes, within the bound.
bool ReadRequest(std::string& request) {
  char buffer[4096];
  while (request.size() <= kMaxRequest) {
    struct pollfd entry = {0, POLLIN, 0};
    int ready = poll(&entry, 1, kReadBoundMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    request.append(buffer, static_cast<size_t>(got));
  }
  return false;
}

// The requester's pipe for the answer (standard output on entry).
int g_replyFd = -1;

// The requester reads the answer through its pipe; once it has closed its
// end, nobody would learn of a start.
bool ClientListening() {
  if (g_replyFd < 0) return false;
  struct pollfd entry = {g_replyFd, 0, 0};
  if (poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

int main() {
  std::string request;
  if (!ReadRequest(request)) request.clear();
  // What the tool starts must not hold the requester's pipes: it would keep
  // the requester waiting for the end of the answer as long as it runs.
  g_replyFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) (void)dup2(null, fd);
    close(null);
  }
  std::string answer = helper_tool::HandleRequest(request, &ClientListening);
  answer += "\n";
  size_t done = 0;
  while (g_replyFd >= 0 && done < answer.size()) {
    ssize_t put = write(g_replyFd, answer.data() + done, answer.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    done += static_cast<size_t>(put);
  }
  return g_replyFd >= 0 ? 0 : 1;
}
