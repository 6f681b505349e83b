/*
 * Takes the time of day out of a log line without knowing the locale that stamped it. Only the
 * order of the digit runs counts, so date separators, AM or PM and the bytes of other scripts are
 * passed over. Both functions work on a 12-hour clock, and a stamp that does not fit gives
 * nullopt.
 */
#include "testing/log_line_time.h"

#include <string_view>
#include <vector>

namespace velna::testing {
namespace {

constexpr long long kHalfDayMillis = 12LL * 3600 * 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<long long> LogLineHalfDayMillis(const std::string& line) {
  const size_t end = line.find(" | ");
  if (end == std::string::npos) return std::nullopt;
  const std::string_view stamp(line.data(), end);
  // ":<milliseconds>", three digits, ends the stamp in every locale.
  if (stamp.size() < 4 || stamp[stamp.size() - 4] != ':') return std::nullopt;
  int millis = 0;
  for (char c : stamp.substr(stamp.size() - 3)) {
    if (!IsDigit(c)) return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  std::vector<int> numbers;
  bool inNumber = false;
  for (char c : stamp.substr(0, stamp.size() - 4)) {
    if (!IsDigit(c)) {
      inNumber = false;
      continue;
    }
    if (!inNumber) numbers.push_back(0);
    inNumber = true;
    // Checked before the next digit goes in, so a number stays at 99999 or less and cannot
    // overflow.
    if (numbers.back() > 9999) return std::nullopt;
    numbers.back() = numbers.back() * 10 + (c - '0');
  }
  if (numbers.size() < 3) return std::nullopt;
  const int hours = numbers[numbers.size() - 3];
  const int minutes = numbers[numbers.size() - 2];
  const int seconds = numbers[numbers.size() - 1];
  if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;
  // Hour 12 counts as 0, in the morning and at noon alike; 05:43:28:554 gives 20608554.
  return (((hours % 12) * 60LL + minutes) * 60 + seconds) * 1000 + millis;
}

std::optional<long long> MillisBetweenLogLines(const std::string& earlier,
                                               const std::string& later) {
  const std::optional<long long> from = LogLineHalfDayMillis(earlier);
  const std::optional<long long> to = LogLineHalfDayMillis(later);
  if (!from || !to) return std::nullopt;
  // From 11:59:59:900 to 12:00:01:100 this is 1100 - 43199900 + 43200000 = 1200.
  return (*to - *from + kHalfDayMillis) % kHalfDayMillis;
}

}  // namespace velna::testing
