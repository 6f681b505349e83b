#include "testing/web_services_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/http/http_connector.h"

namespace velna::testing {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Works in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string UnescapeMarkup(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, strlen(entity), entity) == 0) {
        out += c;
        i += strlen(entity);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The value of the attribute `name` in the tag text `tag`, unescaped.
std::string Attribute(const std::string& tag, const std::string& name) {
  // The leading space keeps "name" from matching the end of a longer attribute such as
  // "data-name".
  const std::string key = " " + name + "=\"";
  const size_t start = tag.find(key);
  if (start == std::string::npos) return "";
  const size_t end = tag.find('"', start + key.size());
  return UnescapeMarkup(tag.substr(start + key.size(), end - start - key.size()));
}

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for most negative values, so the byte is made unsigned first; '@'
    // (0x40) then gives "%40" and a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// "scheme://host[:port]" of an absolute address.
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = scheme == std::string::npos ? scheme : url.find('/', scheme + 3);
  return url.substr(0, path);
}

}  // namespace

std::string HttpExchange::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

HttpExchange FetchUrl(const std::string& url, const std::string& method,
                      const std::string& body, std::map<std::string, std::string> headers,
                      int timeoutSeconds) {
  VORERaruz::HTTPRequest request;
  request.baseUrl = url;
  request.method = method;
  request.body = body;
  request.headers = std::move(headers);
  request.timeout = timeoutSeconds;
  VORERaruz::HTTPConnector connector;
  HttpExchange exchange;
  exchange.result = connector.sendHTTPRequest(request, &exchange.headers, exchange.body);
  exchange.status = connector.getHTTPResponseCode();
  return exchange;
}

std::string SignInOnPage(const std::string& authorizeUrl, const std::string& email,
                         const std::string& password) {
  const HttpExchange page = FetchUrl(authorizeUrl);
  const size_t formStart = page.body.find("<form ");
  if (page.status != 200 || formStart == std::string::npos) return "";
  const std::string form = page.body.substr(formStart, page.body.find("</form>") - formStart);
  std::string fields;
  for (size_t at = form.find("<input "); at != std::string::npos;
       at = form.find("<input ", at + 1)) {
    const std::string tag = form.substr(at, form.find('>', at) - at);
    const std::string name = Attribute(tag, "name");
    // Inputs other than email and password go back with the value the page gave them, so hidden
    // fields survive the round trip.
    std::string value = Attribute(tag, "value");
    if (name == "email") value = email;
    if (name == "password") value = password;
    fields += (fields.empty() ? "" : "&") + FormEncode(name) + "=" + FormEncode(value);
  }
  const std::string action = Attribute(form.substr(0, form.find('>')), "action");
  const HttpExchange answer = FetchUrl(Origin(authorizeUrl) + action, "POST", fields,
                                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  // A 302 counts as success and its address is handed back without being fetched here; another
  // status gives "".
  return answer.status == 302 ? answer.Header("Location") : "";
}

WebServicesProcess::WebServicesProcess(const WebServicesProcessOptions& options)
    : options_(options) {
  std::vector<std::string> args = {
      "--root",    options.root, "--port-file",  options.workDir + "/port",
      "--ca-file", caFile(),     "--record-dir", recordDir()};
  if (options.tls) args.push_back("--tls");
  for (const std::string& fault : options.faults) {
    args.push_back("--fault");
    args.push_back(fault);
  }
  child_ = std::make_unique<ChildProcess>(options.program, args);
  // Generous: the machine is shared and the sanitizers are slow.
  if (!child_->WaitForOutput("listening on", 120'000)) {
    // ADD_FAILURE does not leave the caller, so the test goes on with port 0; child_ stays set, so
    // Stop can still end the process.
    ADD_FAILURE() << "velna-web-services did not start: " << child_->output();
    return;
  }
  // Read after the "listening on" line, since before that the child may not have written the file.
  port_ = static_cast<uint16_t>(std::stoi(ReadWholeFile(options.workDir + "/port")));
}

WebServicesProcess::~WebServicesProcess() { Stop(); }

pid_t WebServicesProcess::pid() const { return child_ ? child_->pid() : -1; }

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
  // readdir promises no order, so arrival order rests on file names that sort as text in that
  // order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> bodies;
  for (const std::string& name : names)
    bodies.push_back(ReadWholeFile(recordDir() + "/" + name));
  return bodies;
}

bool WebServicesProcess::WaitForRecordedEvents(size_t count,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so events already there succeed even with a zero
  // time-out.
  while (RecordedEvents().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ChildResult WebServicesProcess::Stop() {
  // Only the first call signals and waits; later ones, such as the destructor's after an explicit
  // Stop, return the stored result.
  if (!stopped_ && child_) {
    stopped_ = true;
    child_->Kill(SIGTERM);
    result_ = child_->Wait(120'000);
  }
  return result_;
}

}  // namespace velna::testing
