#pragma once

#include <exception>
#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"

// Small pieces shared by the helper's action steps.
namespace helper_data {

// The string value at `query`; empty when nothing is there.
inline std::string ValueAt(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  (void)parser.stringValueForXQuery(query, value);
  return value;
}

// Data of an action that must not be used: logged, and the action fails
// with code 1.
[[noreturn]] inline void RefuseActionData(const std::string& problem) {
  VORERaruz::UtilLog(50, "WorkFlowHelper", "Refused the action's data: %s", problem.c_str());
  throw NXBSException(1);
}

// The error data of a failed action: `code`, not resumable, no link, no
// details.
inline std::string ErrorData(int code) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, false, "", "");
  return data;
}

// Runs `body`; turns what it throws into the error code (the NXBSException's
// code, else 1). True when nothing was thrown.
template <typename Body>
bool Attempt(Body body, int& code) {
  try {
    body();
    return true;
  } catch (const NXBSException& error) {
    code = error.getErrorCode();
  } catch (const std::exception& error) {
    VORERaruz::UtilLog(50, "WorkFlowHelper", "Unexpected error: %s", error.what());
    code = 1;
  }
  return false;
}

}  // namespace helper_data
