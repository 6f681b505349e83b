#pragma once

#include <optional>
#include <string>

namespace velna::testing {

// The run log stamps each line with the "%x %X" of the writer's locale and
// ":<milliseconds>", so one run's lines read "12/14/26 05:43:28:554" (C),
// "12/14/2026 05:43:28 AM:554" (en_US) or "14/12/2026 05:43:28:554" (fr_FR),
// depending on which locales the machine has and which one the process set
// (a window run takes the desktop's). These read the time in any of those
// forms: the hour, minute and second are the stamp's last three numbers
// before its milliseconds.

// The milliseconds from the stamp of log line `earlier` to that of `later`,
// two lines of one run written less than 12 hours apart (the half-day of a
// 12-hour clock is not needed then, whatever the locale calls it); nullopt
// when either line has no stamp.
std::optional<long long> MillisBetweenLogLines(const std::string& earlier,
                                               const std::string& later);

// The time of line `line` within its half-day (0 to 12 hours, in
// milliseconds); nullopt for a line without a stamp.
std::optional<long long> LogLineHalfDayMillis(const std::string& line);

}  // namespace velna::testing
