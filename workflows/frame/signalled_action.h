#pragma once

#include <string>

#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"

// The answer of the elevated copy to an action that arrives once a signal
// has made it quit: the action's error answer with the error code of work a
// signal stopped, and the field "refusedAfterSignal" = "true" beside its
// errorData. The action did nothing; the copy takes no more actions and
// ends once the user's process has quit. The user's process goes on to its
// end at once and ends with the code of the work done before.
namespace signalled_action {

inline constexpr const char* kRefusedAfterSignalField = "refusedAfterSignal";

// The error data of such an answer.
inline std::string RefusalData(int code) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, false, "", "");
  VORERaruz::XMLParser document;
  void* root = nullptr;
  std::string marked;
  if (!document.initWithXMLString(data) || !document.getRootNode(root) ||
      !document.addChildToNode(kRefusedAfterSignalField, "true", root) ||
      !document.getXMLString(marked)) {
    return data;
  }
  return marked;
}

// Whether the answer whose messageData is parsed in `data` is such a
// refusal.
inline bool IsRefusal(VORERaruz::XMLParser& data) {
  std::string value;
  return data.stringValueForXQuery(
             std::string("/messageData/") + kRefusedAfterSignalField, value) &&
         value == "true";
}

}  // namespace signalled_action
