#pragma once

#include <string>

#include "services/analytics/analytics_event.h"

namespace VORERaruz {
class XMLParser;
}

namespace AnalyticsFramework {

// The client application descriptor (CAD) a client registers with the event
// service.
struct ClientAppDescriptor {
  std::string clientAppName;
  std::string clientAppVersion;
  std::string etsPrefix;

  // <ClientAppDescriptor> with the three fields as child elements.
  bool toXMLString(std::string& out) const;
};

// An event of the event service: the base's GUID and properties plus the
// service's fields. Written as a HostedServicesEvent element.
class ETSEvent : public AnalyticsEvent {
 public:
  bool toXMLString(std::string& out) const override;

  // Builds the event's content (fields, then eventParamData with the
  // properties and the three closing parameters) under `eventNode`, an
  // element of `parser`'s document.
  bool fillEventNode(VORERaruz::XMLParser& parser, void* eventNode) const;

  std::string eventDts;
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

}  // namespace AnalyticsFramework
