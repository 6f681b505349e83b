/*
 * Produces repeatable test data and does small text work on strings.
 */
#include "testing/test_bytes.h"

namespace velna::testing {

std::string MakeBody(size_t size, uint32_t seed) {
  std::string body(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, since the low byte of such a generator repeats every 256 steps.
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

std::string EscapeXmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

int Occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  if (part.empty()) return 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

}  // namespace velna::testing
