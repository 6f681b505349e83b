#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VORERaruz {

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at byte
// `at` of `text`, its character in `code`; 0 when the byte there begins
// none: a continuation byte, a lead byte without its continuation bytes
// (also where the text ends), a longer form than the character needs, a
// surrogate, or a character past U+10FFFF.
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& code);

// True when `text` is well-formed UTF-8 from its first byte to its last:
// one well-formed sequence (Utf8SequenceAt) after the other.
bool IsWellFormedUtf8(std::string_view text);

// `text` for a log line or a message: its well-formed sequences as they
// are, and every byte that begins none as "\xNN" (two upper-case
// hexadecimal digits), so that the bytes of a name that is not UTF-8 can be
// read from the text.
std::string EscapedUtf8(std::string_view text);

}  // namespace VORERaruz
