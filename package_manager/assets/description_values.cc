/*
 * Reads the number at the start of a text in two widths. The 32-bit form runs the 64-bit one and
 * then checks the range, so both treat spaces, signs and missing digits alike.
 */
#include "package_manager/assets/internal/description_values.h"

#include <limits>

namespace velna::PackageDownloadManager::internal {

std::optional<int64_t> ParseLeadingInteger(const std::string& text) {
  size_t at = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (at < text.size() && isSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // Accumulated as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    int digit = text[at] - '0';
    // Tests before multiplying, as signed overflow is undefined. With value at
    // -922337203685477580, a next digit 8 gives the limit -922337203685477580 and passes, ending
    // at INT64_MIN; a 9 gives -922337203685477579 and is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (value == lowest) return std::nullopt;
  return -value;
}

std::optional<int32_t> ParseLeadingInt32(const std::string& text) {
  std::optional<int64_t> value = ParseLeadingInteger(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

}  // namespace velna::PackageDownloadManager::internal
