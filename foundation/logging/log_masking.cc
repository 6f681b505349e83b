/*
 * Replaces credential values in a log message by a fixed mask and leaves the surrounding text as
 * it was. MaskCredentials makes a lower-case copy, then hands both strings, joined in a Twin, to
 * up to three scanners for each name. A scanner searches only the lower-case string but cuts both
 * at the same offsets, so names match in any case while the output keeps its own. Later scanners
 * work on text the earlier ones have already masked.
 */
#include "foundation/logging/log_masking.h"

#include <cctype>

namespace zizi {
namespace {

constexpr char kMask[] = "****";
constexpr size_t kMaskLength = 4;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text and its lower-case twin, kept the same length so that positions found
// in one hold in the other.
struct Twin {
  std::string& text;
  std::string& lower;

  // Replaces [start, end) by the mask; returns the position after it.
  size_t Mask(size_t start, size_t end) {
    // Both strings need the identical cut: masking [10, 16) shortens each by two and returns 14,
    // where the caller resumes.
    text.replace(start, end - start, kMask);
    lower.replace(start, end - start, kMask);
    return start + kMaskLength;
  }
};

// The next "<name" or "</name" (per `opening`) at or after `from` that is a
// whole tag name (followed by '>', '/' or white space); npos when none.
size_t FindTag(const std::string& lower, const std::string& tag, size_t from) {
  for (;;) {
    const size_t at = lower.find(tag, from);
    if (at == std::string::npos) return at;
    // `<user` is also found in `<username>`; the `n` after it rules that match out.
    const size_t after = at + tag.size();
    if (after < lower.size() &&
        (lower[after] == '>' || lower[after] == '/' || IsSpace(lower[after]))) {
      return at;
    }
    from = at + 1;
  }
}

void MaskElements(Twin& twin, const std::string& name) {
  const std::string open = "<" + name;
  const std::string close = "</" + name;
  size_t from = 0;
  for (;;) {
    const size_t at = FindTag(twin.lower, open, from);
    if (at == std::string::npos) return;
    const size_t gt = twin.lower.find('>', at + open.size());
    if (gt == std::string::npos) return;
    if (twin.lower[gt - 1] == '/') {  // <password/>: nothing inside
      from = gt + 1;
      continue;
    }
    const size_t start = gt + 1;
    size_t end = FindTag(twin.lower, close, start);
    if (end == std::string::npos) end = twin.lower.size();
    if (end == start) {
      from = start;
      continue;
    }
    from = twin.Mask(start, end);
  }
}

void MaskJsonMembers(Twin& twin, const std::string& name) {
  // The closing quote is left out so that one search finds both `"password"` and `\"password\"`;
  // it is checked below, which also rejects longer names.
  const std::string key = "\"" + name;
  size_t from = 0;
  for (;;) {
    const size_t at = twin.lower.find(key, from);
    if (at == std::string::npos) return;
    from = at + 1;
    size_t i = at + key.size();
    // An escaped member (inside a JSON string) ends its name with \".
    const bool escaped = i < twin.lower.size() && twin.lower[i] == '\\';
    if (escaped) ++i;
    if (i >= twin.lower.size() || twin.lower[i] != '"') continue;
    ++i;
    while (i < twin.lower.size() && IsSpace(twin.lower[i])) ++i;
    if (i >= twin.lower.size() || twin.lower[i] != ':') continue;
    ++i;
    while (i < twin.lower.size() && IsSpace(twin.lower[i])) ++i;
    if (i >= twin.lower.size()) return;
    size_t start = i;
    size_t end = start;
    if (escaped && twin.lower.compare(i, 2, "\\\"") == 0) {
      start = i + 2;
      end = twin.lower.find("\\\"", start);
      if (end == std::string::npos) end = twin.lower.size();
    } else if (twin.lower[i] == '"') {
      start = i + 1;
      end = start;
      while (end < twin.lower.size() && twin.lower[end] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. In text cut right after a backslash this steps one past the end, hence the clamp
        // below.
        end += twin.lower[end] == '\\' ? 2 : 1;
      }
      if (end > twin.lower.size()) end = twin.lower.size();
    } else if (twin.lower[i] == '{' || twin.lower[i] == '[') {
      continue;
    } else {
      while (end < twin.lower.size() && twin.lower[end] != ',' && twin.lower[end] != '}' &&
             twin.lower[end] != ']' && !IsSpace(twin.lower[end]) && twin.lower[end] != '\\') {
        ++end;
      }
    }
    if (end > start) from = twin.Mask(start, end);
  }
}

void MaskArguments(Twin& twin, const std::string& name) {
  const std::string key = "--" + name + "=";
  size_t from = 0;
  for (;;) {
    const size_t at = twin.lower.find(key, from);
    if (at == std::string::npos) return;
    from = at + 1;
    if (at > 0) {
      // The option must start a word: in `x--password=v` the `x` before the dashes rejects the
      // match.
      const char before = twin.lower[at - 1];
      if (!IsSpace(before) && before != '"' && before != '\'' && before != ',' &&
          before != '[' && before != '(') {
        continue;
      }
    }
    size_t start = at + key.size();
    size_t end = start;
    // A quoted value may contain spaces and keeps its quotes: `--password="v w"` becomes
    // `--password="****"`.
    if (start < twin.lower.size() && (twin.lower[start] == '"' || twin.lower[start] == '\'')) {
      const char quote = twin.lower[start];
      ++start;
      end = twin.lower.find(quote, start);
      if (end == std::string::npos) end = twin.lower.size();
    } else {
      while (end < twin.lower.size() && !IsSpace(twin.lower[end])) ++end;
    }
    if (end > start) from = twin.Mask(start, end);
  }
}

}  // namespace

const std::vector<std::string>& MaskedElementNames() {
  // Lower case is required, as they are compared with the lowered text. `user` and `username` can
  // both be listed because whole names are matched.
  static const std::vector<std::string> names = {
      "proxyusername", "proxy-user",     "proxyuser",     "user",
      "username",      "proxy-password", "proxypassword", "password"};
  return names;
}

bool ContainsSignInToken(std::string_view message) {
  // Testing the earliest `eyJ` is enough: a `.eyJ` that follows a later one follows this one too.
  const size_t first = message.find("eyJ");
  return first != std::string_view::npos &&
         message.find(".eyJ", first + 3) != std::string_view::npos;
}

void MaskCredentials(std::string_view message, const std::vector<std::string>& names,
                     std::string& text) {
  text.assign(message);
  // Nothing to look for: the common case costs one scan.
  if (message.find_first_of("<\"-") == std::string_view::npos) return;
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Twin twin{text, lower};
  // Worked out once for all names; this stays valid because masking inserts only asterisks and so
  // cannot introduce new markers.
  const bool xml = lower.find('<') != std::string::npos;
  const bool json = lower.find('"') != std::string::npos;
  const bool arguments = lower.find("--") != std::string::npos;
  for (const std::string& name : names) {
    if (xml) MaskElements(twin, name);
    if (json) MaskJsonMembers(twin, name);
    if (arguments) MaskArguments(twin, name);
  }
}

}  // namespace zizi
