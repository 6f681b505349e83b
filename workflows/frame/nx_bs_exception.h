#pragma once

#include <exception>

// The installer's own exception: one integer error code. Thrown where a run
// or an action cannot go on (an envelope that does not parse is code 1).
class NXBSException : public std::exception {
 public:
  explicit NXBSException(int errorCode) : errorCode_(errorCode) {}

  int getErrorCode() const noexcept { return errorCode_; }
  const char* what() const noexcept override { return "NXBSException"; }

 private:
  int errorCode_;
};
