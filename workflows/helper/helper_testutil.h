#pragma once

// Test support of the elevated copy's tests: the stand-in install-manager
// library installed below a sandbox root, its script, product packages and
// driver XML, and a recorder of the messages a process sends to the other.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace helper_testing {

// <root>/var/lib/Velna/KWR/NXBox, where the elevated copy loads NXIM.dylib.
std::string NXBoxFolder(const std::string& sandboxRoot);

// Installs a copy of the stand-in library `library` as NXBox/NXIM.dylib and
// signs it with `sign` (when given).
void InstallNXIM(const std::string& sandboxRoot, const std::string& library,
                 const std::function<void(const std::string&)>& sign);

// Writes NXBox/NXIM.script.xml (see standins/install_manager/nxim_script.h).
void WriteNXIMScript(const std::string& sandboxRoot, const std::string& script);

// The journal the script names: one line per call of the library.
std::vector<std::string> JournalLines(const std::string& path);

// A product package <folder>/<sapCode>.zip holding "bin/launch" (the shell
// script `launch`, mode 0755) and "data/readme.txt" ("product data\n").
void MakeProductPackage(const std::string& folder, const std::string& sapCode,
                        const std::string& launch);

// A DriverInfo document of one product.
std::string DriverXml(const std::string& sapCode, const std::string& version,
                      const std::string& esdDirectory, const std::string& name = "Photo Suite");

// messageData built from (name, value) pairs, values escaped as text.
std::string MessageData(const std::vector<std::pair<std::string, std::string>>& fields);

// Polls `condition` until it holds; false after `millis` (generous: the
// suite runs on loaded machines).
bool WaitUntil(const std::function<bool()>& condition, int millis = 60'000);

// A message as it travelled: name and data.
struct Message {
  std::string name;
  std::string data;
};

// Records what a process sends on one channel. Install one at a time: its
// Router is the gateway's callback.
class MessageRecorder {
 public:
  explicit MessageRecorder(int channel);
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  static void Router(int channel, const std::string& envelope);
  // Records a message arrived in another way (the peer's packets).
  void Add(const std::string& envelope);
  // Called with each message once it is recorded, on the sender's thread,
  // before the sender goes on (null: none).
  void setObserver(std::function<void(const Message&)> observer);

  std::vector<Message> messages() const;
  // The names, without the progress reports ("nxInstallProgress",
  // "zepInstallProgress") and the copy's sign of life ("helperAlive").
  std::vector<std::string> replies() const;
  int count(const std::string& name) const;
  // Waits until `count` messages of that name arrived; false after the
  // bound (generous: the suite runs on loaded machines).
  bool waitFor(const std::string& name, int count = 1, int millis = 60'000) const;
  // Waits until `count` replies (messages other than progress) arrived.
  bool waitForReplies(size_t count, int millis = 60'000) const;
  // The value at `query` of the last message of that name.
  std::string value(const std::string& name, const std::string& query) const;

 private:
  int channel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::function<void(const Message&)> observer_;
};

}  // namespace helper_testing
