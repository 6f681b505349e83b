/*
 * Keeps an event's properties as an ordered list searched by name, and the flags of the record
 * that wraps the event. Writing a property replaces an earlier one of the same name, and the
 * record's flags are read and written under its own lock.
 */
#include "services/analytics/analytics_event.h"

#include <algorithm>

namespace AnalyticsFramework {

bool AnalyticsEvent::toXMLString(std::string&) const { return false; }

bool AnalyticsEvent::toJSONString(std::string&) const { return false; }

bool AnalyticsEvent::IsEventParamPresent(const char* name) const {
  if (!name) return false;
  return std::any_of(properties_.begin(), properties_.end(), [&](const Property& property) {
    return property.first == name && !property.second.empty();
  });
}

bool AnalyticsEvent::setEventAttribute(const char* name, const char* value) {
  if (!name || !value) return false;
  auto found = std::find_if(properties_.begin(), properties_.end(),
                            [&](const Property& property) { return property.first == name; });
  // Erasing before appending keeps the name unique but moves it to the end: with A=1, B=2 stored,
  // setting A to 3 leaves B=2, A=3.
  if (found != properties_.end()) properties_.erase(found);
  properties_.emplace_back(name, value);
  return true;
}

std::string AnalyticsEvent::getEventAttribute(const std::string& name) const {
  for (const Property& property : properties_) {
    if (property.first == name) return property.second;
  }
  // A property stored with an empty value gives the same result, so the caller cannot tell it from
  // a missing one.
  return std::string();
}

}  // namespace AnalyticsFramework

AnalyticsData::AnalyticsData(std::unique_ptr<AnalyticsFramework::AnalyticsEvent> event,
                             std::unique_ptr<char[]> handle)
    : event_(std::move(event)), handle_(std::move(handle)) {}

void AnalyticsData::setIsEventSent(bool sent) {
  VORERaruz::AutoAcquireCriticalSection guard(lock_);
  isEventSent_ = sent;
}

bool AnalyticsData::getIsEventSent() {
  VORERaruz::AutoAcquireCriticalSection guard(lock_);
  return isEventSent_;
}

bool AnalyticsData::getShouldSend() {
  VORERaruz::AutoAcquireCriticalSection guard(lock_);
  return shouldSend_;
}
