#include "workflows/helper/helper_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/xml/xml_parser.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace helper_testing {
namespace {

MessageRecorder* g_recorder = nullptr;

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// Progress reports and the copy's sign of life answer no request.
bool IsProgress(const std::string& name) {
  return name == "nxInstallProgress" || name == "zepInstallProgress" || name == "helperAlive";
}

}  // namespace

std::string NXBoxFolder(const std::string& sandboxRoot) {
  return sandboxRoot + "/var/lib/Velna/KWR/NXBox";
}

void InstallNXIM(const std::string& sandboxRoot, const std::string& library,
                 const std::function<void(const std::string&)>& sign) {
  std::string target = NXBoxFolder(sandboxRoot) + "/NXIM.dylib";
  velna::testing::MakeDirs(NXBoxFolder(sandboxRoot));
  std::filesystem::copy_file(library, target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(target + ".p7s");
  if (sign) sign(target);
}

void WriteNXIMScript(const std::string& sandboxRoot, const std::string& script) {
  WriteFile(NXBoxFolder(sandboxRoot) + "/NXIM.script.xml", script, 0644);
}

std::vector<std::string> JournalLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(velna::testing::ReadFile(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

void MakeProductPackage(const std::string& folder, const std::string& sapCode,
                        const std::string& launch) {
  velna::testing::TempDir content;
  WriteFile(content.Path("bin/launch"), launch, 0755);
  WriteFile(content.Path("data/readme.txt"), "product data\n", 0644);
  velna::testing::MakeDirs(folder);
  std::string zip = folder + "/" + sapCode + ".zip";
  velna::testing::ChildResult result = velna::testing::RunProgram(
      "/bin/sh", {"-c", "cd \"$1\" && zip -q -r \"$2\" bin data", "sh", content.path(), zip});
  ASSERT_EQ(0, result.exitCode) << result.err;
}

std::string DriverXml(const std::string& sapCode, const std::string& version,
                      const std::string& esdDirectory, const std::string& name) {
  return "<DriverInfo><ProductInfo><SAPCode>" + sapCode + "</SAPCode><Name>" + name +
         "</Name><CodexVersion>" + version + "</CodexVersion><BaseVersion>" + version +
         "</BaseVersion><Platform>linux-64</Platform><EsdDirectory>" + esdDirectory +
         "</EsdDirectory></ProductInfo></DriverInfo>";
}

std::string MessageData(const std::vector<std::pair<std::string, std::string>>& fields) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  EXPECT_TRUE(parser.initWithXMLString("<messageData/>"));
  EXPECT_TRUE(parser.getRootNode(root));
  for (const auto& [name, value] : fields) {
    EXPECT_TRUE(parser.addChildToNode(name, value, root));
  }
  EXPECT_TRUE(parser.getXMLString(text));
  return text;
}

bool WaitUntil(const std::function<bool()>& condition, int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

MessageRecorder::MessageRecorder(int channel) : channel_(channel) { g_recorder = this; }

MessageRecorder::~MessageRecorder() { g_recorder = nullptr; }

void MessageRecorder::Router(int channel, const std::string& envelope) {
  if (g_recorder != nullptr && channel == g_recorder->channel_) g_recorder->Add(envelope);
}

void MessageRecorder::Add(const std::string& envelope) {
  VORERaruz::XMLParser parser;
  Message message;
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", message.name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", message.data);
  }
  std::function<void(const Message&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
    observer = observer_;
  }
  if (observer) observer(message);
}

void MessageRecorder::setObserver(std::function<void(const Message&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<Message> MessageRecorder::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> MessageRecorder::replies() const {
  std::vector<std::string> names;
  for (const Message& message : messages()) {
    if (!IsProgress(message.name)) names.push_back(message.name);
  }
  return names;
}

int MessageRecorder::count(const std::string& name) const {
  int found = 0;
  for (const Message& message : messages()) found += message.name == name ? 1 : 0;
  return found;
}

bool MessageRecorder::waitFor(const std::string& name, int wanted, int millis) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(millis), [&] {
    int found = 0;
    for (const Message& message : messages_) found += message.name == name ? 1 : 0;
    return found >= wanted;
  });
}

bool MessageRecorder::waitForReplies(size_t wanted, int millis) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(millis), [&] {
    size_t found = 0;
    for (const Message& message : messages_) found += !IsProgress(message.name);
    return found >= wanted;
  });
}

std::string MessageRecorder::value(const std::string& name, const std::string& query) const {
  std::string data;
  for (const Message& message : messages()) {
    if (message.name == name) data = message.data;
  }
  VORERaruz::XMLParser parser;
  std::string out;
  if (parser.initWithXMLString(data)) (void)parser.stringValueForXQuery(query, out);
  return out;
}

}  // namespace helper_testing
