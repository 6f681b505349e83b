/*
 * Parses, formats and compares versions, reads the system's name from os-release files and asks a
 * file manager to show a file. The version functions meet in OSVersion: text is split into three
 * numbers, which are compared or printed from there. The naming functions build on
 * ReadSystemFileValue, whose result is already unquoted and cleaned. What needs the desktop goes
 * through the FileManagerOpener handed in, so the order of attempts here can be tested without
 * one.
 */
#include "foundation/system/os_utils.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace VORERaruz::OSUtils {
namespace {

constexpr size_t kMaxPrettyNameLength = 256;

// atol: leading white space, optional sign, decimal digits. Clamped rather
// than overflowing.
int64_t ReadLong(const std::string& token) {
  size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || (token[i] >= '\t' && token[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  uint64_t value = 0;
  // The negative range reaches one further than the positive one: the magnitude of INT64_MIN is
  // 2^63, that of INT64_MAX is 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(token[i] - '0');
    if (value >= limit) {
      value = limit;
      break;
    }
  }
  // 2^63 does not fit in int64_t, so this magnitude cannot be made by negating and is returned as
  // INT64_MIN directly.
  if (negative) return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// The value of an assignment in a system file: quotes removed, backslash escapes
// resolved (the file uses shell quoting).
std::string UnquoteValue(std::string_view raw) {
  std::string value;
  char quote = 0;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    quote = raw.front();
    raw.remove_prefix(1);
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // The closing quote ends the value and whatever follows it on the line is dropped. Without an
    // opening quote the value runs to the end of the line.
    if (quote && c == quote) break;
    // Inside single quotes a backslash is an ordinary character. Elsewhere it is dropped and the
    // next character is taken as it is, so \" adds a quote instead of ending the value. A lone
    // backslash at the very end is kept.
    if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      value += raw[++i];
      continue;
    }
    value += c;
  }
  // The name ends up in log lines and requests: keep it printable and short.
  std::string clean;
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  }
  if (clean.size() > kMaxPrettyNameLength) clean.resize(kMaxPrettyNameLength);
  return clean;
}

// Percent-encodes a path for a file URI, keeping "/" and unreserved bytes.
std::string FileUri(const std::string& path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path) {
    // char may be signed; the unsigned copy keeps bytes from 0x80 up from giving a negative index
    // into kDigits below.
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' ||
                       byte == '_' || byte == '.' || byte == '~';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      // High half first: a blank, 0x20, becomes "%20" and the byte 0xC3 becomes "%C3".
      uri += kDigits[byte >> 4];
      uri += kDigits[byte & 0x0F];
    }
  }
  return uri;
}

}  // namespace

bool GetOSVersionFromOSVersionString(const std::string& s, OSVersion& v) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < s.size() && tokens.size() < 3) {
    const size_t dot = s.find('.', start);
    const size_t end = dot == std::string::npos ? s.size() : dot;
    if (end > start) tokens.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  tokens.resize(3);  // missing tokens read as 0
  v.major = ReadLong(tokens[0]);
  v.minor = ReadLong(tokens[1]);
  v.patch = ReadLong(tokens[2]);
  return true;
}

bool GetOSVersionStringFromOSVersion(const OSVersion& v, std::string& s) {
  s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  return true;
}

std::vector<std::string> DefaultOSReleaseFiles() {
  return {"/etc/os-release", "/usr/lib/os-release"};
}

bool ReadSystemFileValue(const std::string& file, const std::string& key, std::string& value) {
  std::ifstream in(file);
  if (!in) return false;
  // Cleared only once the file is open: a missing file leaves the caller's value alone, a file
  // without the key gives an empty one.
  value.clear();
  const std::string assignment = key + "=";
  std::string line;
  // The file is small; stop reading at a sane bound all the same.
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    // The key must start the line, so "NAME" does not match "PRETTY_NAME=" and a commented line is
    // passed over. There is no break because the last assignment wins.
    if (line.compare(0, assignment.size(), assignment) == 0)
      value = UnquoteValue(std::string_view(line).substr(assignment.size()));
  }
  return true;
}

std::string ReadOSPrettyName(const std::vector<std::string>& osReleaseFiles) {
  for (const std::string& file : osReleaseFiles) {
    std::string pretty;
    if (!ReadSystemFileValue(file, "PRETTY_NAME", pretty)) continue;
    // The first readable file decides, as os-release(5) says.
    return pretty.empty() ? "Linux" : pretty;
  }
  return "Linux";
}

bool GetCurrentOSName(const OSVersion& v, std::string& name,
                      const std::vector<std::string>& osReleaseFiles) {
  std::string version;
  GetOSVersionStringFromOSVersion(v, version);
  name = ReadOSPrettyName(osReleaseFiles) + " " + version;
  return true;
}

bool GetRequiredOSName(const OSVersion& v, std::string& name) {
  std::string version;
  GetOSVersionStringFromOSVersion(v, version);
  name = "Linux kernel " + version;
  return true;
}

// Compares numbers, not text: 10.9.5 is older than 10.12.0 because 9 < 12, though "9" sorts after
// "1" as a string.
int CompareOSVersion(const OSVersion& a, const OSVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.patch};
  const int64_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

OSBitness BitnessOfMachine(const std::string& machine) {
  // The length is tested first, so the indexes that follow stay inside the string. "i686" matches;
  // "i786" fails on its second character and "i38" on its length.
  const bool x86 = machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' &&
                   machine[1] <= '6' && machine.compare(2, 2, "86") == 0;
  const bool arm32 = machine.compare(0, 4, "armv") == 0;
  return x86 || arm32 ? OSBitness::k32 : OSBitness::k64;
}

bool OpenFileInFinder(const std::string& path) {
  return OpenFileInFinder(path, SystemFileManagerOpener());
}

bool OpenFileInFinder(const std::string& path, FileManagerOpener& opener) {
  if (path.empty()) return false;
  std::string absolute = path;
  if (absolute[0] != '/') {
    // With a null buffer getcwd allocates the result, which is why it is freed below.
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    absolute = std::string(cwd) + "/" + absolute;
    std::free(cwd);
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();

  if (opener.ShowItem(FileUri(absolute))) return true;
  // Trailing slashes are gone by now, so this slash ends the parent: "/data/dir/" became
  // "/data/dir" and gives "/data". For "/top" the slash is at 0 and the folder is "/" rather than
  // an empty string.
  const size_t slash = absolute.rfind('/');
  const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  return opener.OpenFolder(folder);
}

}  // namespace VORERaruz::OSUtils
