/*
 * Reads byte strings one UTF-8 sequence at a time. A single decoder judges what begins at an
 * offset, and the two loops below it advance by the length it returns. On a zero the validity
 * check gives up, while the escaper writes out that one byte and goes on.
 */
#include "foundation/strings/utf8.h"

namespace VORERaruz {

size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& code) {
  if (at >= text.size()) return 0;
  const auto byte = static_cast<unsigned char>(text[at]);
  const size_t length = byte < 0x80             ? 1
                        : (byte & 0xE0) == 0xC0 ? 2
                        : (byte & 0xF0) == 0xE0 ? 3
                        : (byte & 0xF8) == 0xF0 ? 4
                                                : 0;
  // Written as a subtraction, which cannot wrap because at is below the size here.
  if (length == 0 || text.size() - at < length) return 0;
  uint32_t value = length == 1   ? byte
                   : length == 2 ? byte & 0x1F
                   : length == 3 ? byte & 0x0F
                                 : byte & 0x07;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // The shortest form only, no surrogates, nothing past U+10FFFF.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below the 0x80 that two bytes must reach, and is refused.
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code = value;
  return length;
}

bool IsWellFormedUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapedUtf8(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(text, at, code);
    if (length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    // Only one byte is consumed, so a valid sequence right behind a bad byte is kept.
    const auto byte = static_cast<unsigned char>(text[at++]);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace VORERaruz
