#include "testing/web_services_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace velna::testing {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

WebServicesProcess::WebServicesProcess(const WebServicesProcessOptions& options)
    : options_(options) {
  std::vector<std::string> args = {"--root",      options.root,
                                   "--port-file", options.workDir + "/port",
                                   "--ca-file",   caFile(),
                                   "--record-dir", recordDir()};
  if (options.tls) args.push_back("--tls");
  for (const std::string& fault : options.faults) {
    args.push_back("--fault");
    args.push_back(fault);
  }
  child_ = std::make_unique<ChildProcess>(options.program, args);
  // Generous: the machine is shared and the sanitizers are slow.
  if (!child_->WaitForOutput("listening on", 120'000)) {
    ADD_FAILURE() << "velna-web-services did not start: " << child_->output();
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(ReadWholeFile(options.workDir + "/port")));
}

WebServicesProcess::~WebServicesProcess() { Stop(); }

std::string WebServicesProcess::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string WebServicesProcess::Url(const std::string& path) const {
  return std::string(options_.tls ? "https://" : "http://") + HostPort() + path;
}

std::vector<std::string> WebServicesProcess::RecordedEvents() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(recordDir().c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("event-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".xml") == 0) {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> bodies;
  for (const std::string& name : names) bodies.push_back(ReadWholeFile(recordDir() + "/" + name));
  return bodies;
}

bool WebServicesProcess::WaitForRecordedEvents(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (RecordedEvents().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ChildResult WebServicesProcess::Stop() {
  if (!stopped_ && child_) {
    stopped_ = true;
    child_->Kill(SIGTERM);
    result_ = child_->Wait(120'000);
  }
  return result_;
}

}  // namespace velna::testing
