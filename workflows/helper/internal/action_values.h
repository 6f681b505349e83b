#pragma once

#include <exception>
#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/frame/signalled_action.h"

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

// Thrown by a step that finds, right before its work, that a signal has
// reached the elevated copy (WorkFlowHelper::refuseWorkAfterSignal): the
// work does not begin, and the action's answer is the refusal after the
// signal.
class RefusedAfterSignal : public NXBSException {
 public:
  explicit RefusedAfterSignal(int code) : NXBSException(code) {}
};

// The data of a failed action's answer: the refusal after the signal for a
// step that was `refused` so, else the error data of `code`.
inline std::string FailureData(int code, bool refused) {
  return refused ? signalled_action::RefusalData(code) : ErrorData(code);
}

// Runs `body`; turns what it throws into the error code (the NXBSException's
// code, else 1). True when nothing was thrown. `refused` (when given) is set
// when the throw was a RefusedAfterSignal.
template <typename Body>
bool Attempt(Body body, int& code, bool* refused = nullptr) {
  try {
    body();
    return true;
  } catch (const RefusedAfterSignal& error) {
    code = error.getErrorCode();
    if (refused != nullptr) *refused = true;
  } catch (const NXBSException& error) {
    code = error.getErrorCode();
  } catch (const std::exception& error) {
    VORERaruz::UtilLog(50, "WorkFlowHelper", "Unexpected error: %s", error.what());
    code = 1;
  }
  return false;
}

}  // namespace helper_data
