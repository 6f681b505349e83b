// velna-web-services: the maker's web services on loopback, for the demo and
// the tests (command line: docs/standins.md).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "standins/web_services/web_services.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"

namespace {

constexpr const char* kUsage =
    "usage: velna-web-services --root <fixtures dir> --port-file <file>\n"
    "         [--tls] [--ca-file <file>] [--http-port-file <file>]\n"
    "         [--record-dir <dir>] [--fault <fault>]...\n"
    "faults: token-401, ack-wrong-case, delay=<milliseconds>, refuse, drop-body,\n"
    "        silent=<path>\n";

// Each server answers with a bounded number of threads, however many
// clients keep connections open: more than the installer's download threads
// of one file use at once.
constexpr velna::testing::ConnectionThreads kThreads{64, std::chrono::seconds(60)};

// `refuse` stands outside options.faults because main carries it out itself, by not starting the
// first server; the other faults are handed on to WebServices.
struct CommandLine {
  velna::standins::WebServicesOptions options;
  std::string portFile;
  std::string httpPortFile;
  std::string caFile;
  bool tls = false;
  bool refuse = false;
};

// Sets the one switch that `fault` names and returns false for an unknown name or a bad delay.
// Several faults add up, since each call changes its own field.
bool ParseFault(const std::string& fault, CommandLine& line) {
  auto& faults = line.options.faults;
  if (fault == "token-401") {
    faults.tokenUnauthorized = true;
  } else if (fault == "ack-wrong-case") {
    faults.ackWrongCase = true;
  } else if (fault == "drop-body") {
    faults.dropBody = true;
  } else if (fault == "refuse") {
    line.refuse = true;
  } else if (fault.rfind("delay=", 0) == 0) {
    char* end = nullptr;
    const std::string value = fault.substr(6);
    // strtoll sets errno on overflow but does not clear it on success, so an old value would be
    // taken for an error.
    errno = 0;
    const long long millis = strtoll(value.c_str(), &end, 10);
    // The whole value must be a number from 0 to 3600000, one hour: "delay=250" passes, while
    // "delay=", "delay=250ms" and "delay=-1" are refused.
    if (value.empty() || *end != '\0' || errno != 0 || millis < 0 || millis > 3'600'000) {
      return false;
    }
    faults.delay = std::chrono::milliseconds(millis);
  } else if (fault.rfind("silent=/", 0) == 0) {
    // The prefix is matched with its slash but cut without it, so "silent=/zul/token/v1" stores
    // "/zul/token/v1", the form in which WebServices::Serve looks up request paths.
    faults.silentPaths.insert(fault.substr(7));
  } else {
    return false;
  }
  return true;
}

// An option that needs a value but comes last fails its `hasValue` test and ends up in the branch
// for unexpected arguments. Required options are checked after the loop, so their order does not
// matter.
bool ParseCommandLine(int argc, char** argv, CommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tls") {
      line.tls = true;
    } else if (arg == "--root" && hasValue) {
      line.options.root = argv[++i];
    } else if (arg == "--port-file" && hasValue) {
      line.portFile = argv[++i];
    } else if (arg == "--http-port-file" && hasValue) {
      line.httpPortFile = argv[++i];
    } else if (arg == "--ca-file" && hasValue) {
      line.caFile = argv[++i];
    } else if (arg == "--record-dir" && hasValue) {
      line.options.recordDir = argv[++i];
    } else if (arg == "--fault" && hasValue) {
      if (!ParseFault(argv[++i], line)) {
        // `i` has already moved on to the option's value, so the message names the fault itself.
        fprintf(stderr, "velna-web-services: unknown fault \"%s\"\n", argv[i]);
        return false;
      }
    } else {
      fprintf(stderr, "velna-web-services: unexpected argument \"%s\"\n", arg.c_str());
      return false;
    }
  }
  struct stat info {};
  if (line.options.root.empty() || stat(line.options.root.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    fprintf(stderr, "velna-web-services: --root must name the fixtures folder\n");
    return false;
  }
  if (line.portFile.empty()) {
    fprintf(stderr, "velna-web-services: --port-file is needed\n");
    return false;
  }
  // With the port file "/tmp/port" the certificate goes to "/tmp/port.ca.pem". The file is written
  // only when --tls starts a TLS server.
  if (line.caFile.empty()) line.caFile = line.portFile + ".ca.pem";
  return true;
}

// Writes "<port>\n" so that a reader sees either no file or the whole one.
bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string partial = path + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  // Done before the rename, so a reader finds the file with its final mode whatever the umask was.
  chmod(partial.c_str(), 0644);
  return rename(partial.c_str(), path.c_str()) == 0;
}

// A socket bound to a loopback port that never listens: connections to it
// are refused, and no other program takes the port meanwhile.
velna::ScopedFd BindWithoutListening(uint16_t& port) {
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
  // then tells which it was. An empty ScopedFd reports failure.
  velna::ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return velna::ScopedFd();
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// Prepares everything that can fail early, blocks the stop signals, starts the servers, announces
// them through the port file and then sleeps until a signal arrives. The exit code is 2 for a bad
// command line and 1 for a failure while starting.
int main(int argc, char** argv) {
  CommandLine line;
  if (!ParseCommandLine(argc, argv, line)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // A folder that exists already is accepted, since WebServices goes on numbering after the events
  // in it.
  if (!line.options.recordDir.empty() && mkdir(line.options.recordDir.c_str(), 0700) != 0 &&
      errno != EEXIST) {
    fprintf(stderr, "velna-web-services: cannot make %s: %s\n", line.options.recordDir.c_str(),
            strerror(errno));
    return 1;
  }

  // The signals that end the server are taken by sigwait below; block them
  // before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the servers and so destroyed after them: their handlers hold a reference to
  // it.
  velna::standins::WebServices services(line.options);
  // Makes one handler per server, with that server's `secure` value fixed in it; the value decides
  // the scheme of the addresses the pages lead to.
  auto handler = [&services](bool secure) {
    return [&services, secure](const velna::testing::HttpRequestRecord& request) {
      return services.Serve(request, secure);
    };
  };
  std::unique_ptr<velna::testing::TestCertificateAuthority> ca;
  std::vector<std::unique_ptr<velna::testing::TestHttpServer>> servers;
  velna::ScopedFd refusing;
  uint16_t port = 0;

  if (line.refuse) {
    // The socket has to stay open until the program ends, or the port would be free for others.
    // Its number still goes into the port file, so clients have an address to be refused at.
    refusing = BindWithoutListening(port);
    if (refusing.get() < 0) {
      perror("velna-web-services: bind");
      return 1;
    }
  } else {
    velna::testing::StreamFactory factory;
    if (line.tls) {
      ca = std::make_unique<velna::testing::TestCertificateAuthority>(
          "Velna Web Services Test CA");
      // Written before the port file, so a client that waits for the port file finds the
      // certificate in place.
      ca->WriteCertificate(line.caFile);
      factory = velna::testing::MakeTlsStreamFactory(ca->ValidServer());
    }
    servers.push_back(std::make_unique<velna::testing::TestHttpServer>(factory, kThreads));
    port = servers.back()->port();
  }
  if (!line.httpPortFile.empty()) {
    servers.push_back(std::make_unique<velna::testing::TestHttpServer>(nullptr, kThreads));
    if (!WritePortFile(line.httpPortFile, servers.back()->port())) {
      perror("velna-web-services: writing the http port file");
      return 1;
    }
  }
  // The first server speaks TLS with --tls; the second is always plain.
  for (size_t i = 0; i < servers.size(); ++i) {
    servers[i]->SetKeepLog(false);
    // With --refuse the plain server, if there is one, sits at index 0, so the index and --tls
    // alone would mark it as secure.
    servers[i]->SetFallbackHandler(handler(i == 0 && line.tls && !line.refuse));
  }
  // Comes after the handlers are set, so a client that reads this port meets a server ready to
  // answer.
  if (!WritePortFile(line.portFile, port)) {
    perror("velna-web-services: writing the port file");
    return 1;
  }
  printf("velna-web-services listening on %s://127.0.0.1:%u\n", line.tls ? "https" : "http",
         static_cast<unsigned>(port));
  // Output to a pipe or file is buffered in blocks, and the line would otherwise not appear while
  // the program waits.
  fflush(stdout);

  int signal = 0;
  // sigwait returns non-zero on an error and 0 once one of the blocked signals was taken.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  for (auto& server : servers) server->Stop();
  printf("velna-web-services stopped (%d events acknowledged)\n", services.EventCount());
  return 0;
}
