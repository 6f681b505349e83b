#pragma once

#include <string>
#include <string_view>

#include "foundation/base/scoped_fd.h"

namespace zizi {

// The open log file of a target: a descriptor opened for appending, with a
// failed flag that stays set until the file is reopened. Each Write is one
// write(2), so lines of processes that share the file never interleave.
//
// Threading: not synchronised; the owning target guards it.
class LogStream {
 public:
  // Opens `path` for appending, creating it (0644) when missing; never
  // follows a link in the last component and refuses anything but a regular
  // file. `created` tells whether this call made the file.
  [[nodiscard]] bool openAppend(const std::string& path, bool* created);

  // Closes the file; false (and failed) when the close reports an error.
  bool close();

  // Writes the bytes at the end of the file; false (and failed) on error.
  bool write(std::string_view data);
  // Writes `data` and then `tail` with one system call when possible.
  bool write(std::string_view data, std::string_view tail);

  bool isOpen() const { return fd_.valid(); }
  bool good() const { return fd_.valid() && !failed_; }
  bool failed() const { return failed_; }
  void markFailed() { failed_ = true; }
  int fd() const { return fd_.get(); }

 private:
  velna::ScopedFd fd_;
  bool failed_ = false;
};

}  // namespace zizi
