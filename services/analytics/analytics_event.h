#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threading/native_critical_section.h"

namespace AnalyticsFramework {

// One analytics event: its GUID and an ordered list of (name, value)
// properties. A name appears at most once when properties are set through
// setEventAttribute.
//
// Threads: not locked. The client fills an event on one thread before it
// hands it over for sending; after that only the sending thread touches it.
class AnalyticsEvent {
 public:
  using Property = std::pair<std::string, std::string>;

  AnalyticsEvent() = default;
  virtual ~AnalyticsEvent() = default;
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  // The event as the service's XML; the base has none (false).
  virtual bool toXMLString(std::string& out) const;
  // The event as JSON; no event type has one (false).
  virtual bool toJSONString(std::string& out) const;

  // True when a property has exactly this name and a non-empty value. False
  // for a null name.
  bool IsEventParamPresent(const char* name) const;

  // Removes the first property of this name (if any) and appends (name,
  // value) at the end. False, nothing changed, when either is null.
  bool setEventAttribute(const char* name, const char* value);

  // The value of the first property of this name, or empty.
  std::string getEventAttribute(const std::string& name) const;

  const std::vector<Property>& properties() const { return properties_; }

  std::string eventGuid;

 private:
  std::vector<Property> properties_;
};

}  // namespace AnalyticsFramework

// The record of one event inside the event library: the event, the CAD key
// it is sent under, the handle buffer through which the client names it, and
// what became of its sending. Owned by the manager's pending or sent map.
struct AnalyticsData {
  // The handle: the event's GUID text in a buffer of 37 bytes, whose address
  // is the record's key.
  static constexpr int kHandleSize = 37;

  AnalyticsData(std::unique_ptr<AnalyticsFramework::AnalyticsEvent> event,
                std::unique_ptr<char[]> handle);
  AnalyticsData(const AnalyticsData&) = delete;
  AnalyticsData& operator=(const AnalyticsData&) = delete;

  // The two flags, under the record's lock. isEventSent tells that a send
  // was attempted with the record's CAD key registered (whatever the POST's
  // outcome: lastResult tells that); shouldSend is never cleared here.
  void setIsEventSent(bool sent);
  bool getIsEventSent();
  bool getShouldSend();

  const char* handle() const { return handle_.get(); }
  AnalyticsFramework::AnalyticsEvent& event() { return *event_; }

  // Set by the send dispatch (the text stays owned by the CAD map).
  const char* cadKey = nullptr;
  // 1 after a POST that succeeded, else the negative result of a failed send.
  int lastResult = 0;

 private:
  VORERaruz::NativeCriticalSection lock_{""};  // guards the two flags
  bool isEventSent_ = false;
  bool shouldSend_ = true;
  std::unique_ptr<AnalyticsFramework::AnalyticsEvent> event_;
  std::unique_ptr<char[]> handle_;
};
