/*
 * Turns client descriptors and events into XML by building a document with XMLParser and reading
 * its text back. An event's content is built in one place, fillEventNode, which toXMLString uses
 * under a root of its own and ETSManager::sendEvent uses under an element of its event list. The
 * first parser step that fails ends the build with false.
 */
#include "services/analytics/ets_event.h"

#include <utility>

#include "foundation/xml/xml_parser.h"

namespace AnalyticsFramework {

bool ClientAppDescriptor::toXMLString(std::string& out) const {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  if (!parser.initWithXMLString("<ClientAppDescriptor/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("clientAppName", clientAppName, root) ||
      !parser.addChildToNode("clientAppVersion", clientAppVersion, root) ||
      !parser.addChildToNode("etsPrefix", etsPrefix, root)) {
    return false;
  }
  return parser.getXMLString(out);
}

bool ETSEvent::fillEventNode(VORERaruz::XMLParser& parser, void* eventNode) const {
  // The array gives the order of the elements. The time stamp and source are filled in by
  // ETSManager::sendEvent just before it builds the body.
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &eventGuid},
      {"eventDts", &eventDts},
      {"eventCode", &eventCode},
      {"eventSubCode", &eventSubCode},
      {"eventSource", &eventSource},
      {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode},
      {"userTID", &userTID},
      {"blob", &blob},
  };
  for (const auto& [name, value] : fields) {
    // An empty field gets no element: with only eventGuid and userGuid set, the event holds these
    // two and eventParamData.
    if (!value->empty() && !parser.addChildToNode(name, *value, eventNode)) return false;
  }
  void* paramData = nullptr;
  if (!parser.addChildToNode("eventParamData", "", eventNode, paramData)) return false;

  auto addParam = [&](const std::string& name, const std::string& value) {
    void* param = nullptr;
    return parser.addChildToNode("eventParam", value, paramData, param) &&
           parser.addAttributeToNode(param, "name", name);
  };
  for (const Property& property : properties()) {
    if (!addParam(property.first, property.second)) return false;
  }
  // These repeat three fields as parameters, after the properties; without a user GUID only
  // event.guid and event.dts_end can follow.
  const std::pair<const char*, const std::string*> closing[] = {
      {"event.guid", &eventGuid},
      {"event.dts_end", &eventDts},
      {"event.user_guid", &userGuid},
  };
  for (const auto& [name, value] : closing) {
    if (!value->empty() && !addParam(name, *value)) return false;
  }
  return true;
}

bool ETSEvent::toXMLString(std::string& out) const {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  if (!parser.initWithXMLString("<HostedServicesEvent/>") || !parser.getRootNode(root) ||
      !fillEventNode(parser, root) || !parser.getXMLString(text)) {
    return false;
  }
  // The caller's text is replaced only once every step has succeeded.
  out = std::move(text);
  return true;
}

}  // namespace AnalyticsFramework
