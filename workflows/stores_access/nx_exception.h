#pragma once

#include <exception>
#include <string>

namespace NX {

// The exception of the install-database helpers: an integer code and a text.
class CException : public std::exception {
 public:
  CException(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

}  // namespace NX
