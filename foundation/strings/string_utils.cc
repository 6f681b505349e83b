/*
 * General string helpers: conversions between numbers and text, GUIDs, ASCII case, splitting and
 * joining, URL encoding and version comparison. The functions keep no state of their own and build
 * on each other: query parsing and both version parsers split with SplitStrings, and version parts
 * go through the tolerant number parsers, which return 0 instead of reporting an error. Functions
 * that can reject their input, such as the GUID and URL ones, work on a local copy and hand it
 * over only on success.
 */
#include "foundation/strings/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/base/random.h"
#include "foundation/http/curl_url.h"
#include "foundation/strings/utf8.h"

namespace StringUtils {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsUnreservedUrlByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its list, so a zero byte has to be ruled out
  // separately.
  return std::strchr("-_.!~*'()", c) != nullptr && c != '\0';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The native encoding is taken to be UTF-8 already, so the bytes are copied without conversion or
// validation. Null gives an empty result and false.
bool NativeToUTF8(const char* in, std::string& out, void*) {
  if (!in) {
    out.clear();
    return false;
  }
  out = in;
  return true;
}

bool NativeToUTF8(const std::string& in, std::string& out, void*) {
  out = in;
  return true;
}

std::string NativeToUTF8(const std::string& in, void*) { return in; }

bool UTF8ToNative(const char* in, std::string& out, void*) {
  // Unlike the opposite direction, null counts as an empty string here and succeeds.
  out = in ? in : "";
  return true;
}

bool UTF8ToNative(const std::string& in, std::string& out, void*) {
  out = in;
  return true;
}

std::string UTF8ToNative(const std::string& in, void*) { return in; }

bool IntToNativeString(int n, std::string& out, void*) {
  out = std::to_string(n);
  return true;
}

std::string IntToNativeString(int n) { return std::to_string(n); }

std::string IntToUTF8(int n) { return std::to_string(n); }

bool LongToNativeString(long long n, std::string& out) {
  out = std::to_string(n);
  return true;
}

bool DoubleToNativeString(double d, std::string& out) {
  // Measure first: "%f" of a large magnitude has hundreds of digits.
  const int length = std::snprintf(nullptr, 0, "%f", d);
  if (length <= 0) {
    out.clear();
    return true;
  }
  // The extra byte is for the NUL that snprintf writes; the resize below drops it again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", d);
  text.resize(static_cast<size_t>(length));
  out = std::move(text);
  return true;
}

// Reads optional white space, one sign and then digits, and stops at the first other character: "
// -12abc" gives -12 and "abc" gives 0. Values out of range end at the nearest int bound.
int NativeStringToInt(const std::string& s, void*) {
  size_t i = 0;
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulate towards the sign's bound, stopping at it.
  long long value = 0;
  // INT_MIN is negated as a long long because its positive counterpart does not fit an int.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Leaving at the limit also protects the accumulator. Before a step the value is below 2^31,
    // so ten times it plus a digit stays far inside 64 bits, however many digits follow.
    if (value >= limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

long long NativeStringToLong(const std::string& s, void*) {
  if (s.empty()) return 0;
  // The prefix counts only at the very start: "0x10" is 16, but " 0x10" and "-0x10" are read in
  // base 10 and give 0. A plain leading zero does not mean octal, so "010" is 10.
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  errno = 0;
  // strtoll skips white space, takes the longest number, accepts the "0x"
  // prefix in base 16 and clamps to the bounds on overflow.
  return std::strtoll(s.c_str(), nullptr, hex ? 16 : 10);
}

bool GUIDString(std::string& out) { return GUIDString(out, velna::SystemRandom()); }

bool GUIDString(std::string& out, velna::RandomSource& random) {
  unsigned char bytes[16];
  if (!random.Fill(bytes, sizeof bytes)) return false;
  // Keeps the low four bits and fixes the high ones: AB becomes 4B, so the third group starts with
  // 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so FF becomes BF and the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, the ones IsGUIDString
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  out = std::move(text);
  return true;
}

bool IsGUIDString(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Accepts hex digits of either case and does not look at version or variant. The cast matters
    // because isxdigit is undefined for negative char values.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

std::string ToLower(const std::string& s) {
  std::string result = s;
  for (char& c : result) {
    // Changes ASCII letters only and ignores the C locale, so the bytes of multi-byte UTF-8
    // characters pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string ToUpper(const std::string& s) {
  std::string result = s;
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string GetLastErrorString(int err) {
  // -1 asks for the calling thread's current errno, read first, before another call can change it.
  if (err == -1) err = errno;
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return "Error " + std::to_string(err) + " " + (text ? text : "");
}

void Replace(std::string& s, const std::string& what, const std::string& with) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (what.empty()) return;
  size_t position = 0;
  while ((position = s.find(what, position)) != std::string::npos) {
    s.replace(position, what.size(), with);
    // Continues behind the inserted text, so replacing "a" with "aa" terminates and does not match
    // its own output.
    position += with.size();
  }
}

// Empty pieces are kept: "a::b" split at ":" gives "a", "" and "b", and a trailing delimiter adds
// a final empty piece. Empty input gives no pieces at all.
int SplitStrings(std::vector<std::string>& out, const std::string& s,
                 const std::string& delim) {
  out.clear();
  if (s.empty()) return 0;
  if (delim.empty()) {
    out.push_back(s);
    return 1;
  }
  size_t start = 0;
  size_t found;
  while ((found = s.find(delim, start)) != std::string::npos) {
    out.push_back(s.substr(start, found - start));
    start = found + delim.size();
  }
  out.push_back(s.substr(start));
  return static_cast<int>(out.size());
}

std::string CombineStrings(const std::vector<std::string>& parts, const std::string& delim) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += delim;
    result += parts[i];
  }
  return result;
}

bool GetURLEncodedString(std::string& s) {
  // Checked before anything is built, so on false the string is unchanged.
  if (!VORERaruz::IsWellFormedUtf8(s)) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(s.size() * 3);
  for (char c : s) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (IsUnreservedUrlByte(byte)) {
      encoded += c;
    } else {
      // A byte outside the unreserved set becomes three characters: a space is "%20", and the two
      // bytes of "é" are "%C3%A9".
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0x0F];
    }
  }
  s = std::move(encoded);
  return true;
}

bool GetURLDecodedString(std::string& s) {
  if (s.empty()) return true;
  std::string decoded;
  decoded.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "+" is copied as it is and does not turn into a space.
    if (s[i] != '%') {
      decoded += s[i];
      continue;
    }
    // Both digits must be present: "%41" passes, while "%4" at the end is rejected.
    if (i + 2 >= s.size()) return false;
    const int high = HexValue(s[i + 1]);
    const int low = HexValue(s[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Escapes can produce arbitrary bytes, so the check has to run on the result: "%FF" is two valid
  // hex digits but not UTF-8.
  if (!VORERaruz::IsWellFormedUtf8(decoded)) return false;
  s = std::move(decoded);
  return true;
}

bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params) {
  if (url.empty()) return false;
  // A relative reference ("/path?query", "page?query") is read against a
  // placeholder origin; the query is the same either way.
  const velna::curlurl::Handle handle = velna::curlurl::NewHandle();
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  // The order matters: the second call resolves the URL against the origin set by the first, while
  // an absolute URL replaces it.
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, "http://localhost/", flags) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) {
    return false;
  }
  std::string query;
  // A URL without a query is a success that adds nothing.
  if (!velna::curlurl::GetPart(handle.get(), CURLUPART_QUERY, query)) return true;
  std::vector<std::string> pieces;
  SplitStrings(pieces, query, "&");
  for (const std::string& piece : pieces) {
    // Only the first "=" separates, so "a=b=c" maps "a" to "b=c". Without one, the npos makes the
    // whole piece the key, with an empty value.
    const size_t equals = piece.find('=');
    const std::string key = piece.substr(0, equals);
    if (key.empty()) continue;
    // A repeated key keeps its last value. Entries already in the map stay unless the query names
    // them too.
    params[key] = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
  }
  return true;
}

bool GetPackageVersionFromPackageVersionString(const std::string& s, PackageVersion& v) {
  std::vector<std::string> pieces;
  SplitStrings(pieces, s, ".");
  int64_t* fields[] = {&v.major, &v.minor, &v.micro, &v.build};
  // Parts that are absent leave their fields as they were: "1.2" sets only major and minor. Parts
  // after the fourth are ignored.
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) *fields[i] = NativeStringToInt(pieces[i]);
  return true;
}

int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.micro, a.build};
  const int64_t right[] = {b.major, b.minor, b.micro, b.build};
  // Runs from the most to the least significant field, so the first difference decides.
  for (int i = 0; i < 4; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

std::vector<long long> GetVersionAsArray(const std::string& s) {
  std::vector<std::string> pieces;
  SplitStrings(pieces, s, ".");
  std::vector<long long> numbers;
  numbers.reserve(pieces.size());
  // A part without leading digits counts as 0, and a suffix is dropped: "1.2-beta" gives 1 and 2.
  for (const std::string& piece : pieces) numbers.push_back(NativeStringToLong(piece));
  return numbers;
}

int CompareNumericalVersionStrings(const std::string& a, std::string b) {
  const std::vector<long long> left = GetVersionAsArray(a);
  const std::vector<long long> right = GetVersionAsArray(b);
  const size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  // With equal common parts the longer version is greater, even if the rest is zero: "1.0" comes
  // before "1.0.0". Parts compare as numbers, so "1.10" comes after "1.9".
  if (left.size() < right.size()) return -1;
  if (left.size() > right.size()) return 1;
  return 0;
}

}  // namespace StringUtils
