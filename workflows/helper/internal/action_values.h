#pragma once

#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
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

}  // namespace helper_data
