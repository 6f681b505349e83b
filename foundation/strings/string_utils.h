#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velna {
class RandomSource;
}

// Free string functions used everywhere. Strings are byte strings holding
// UTF-8; the native encoding of this platform is UTF-8 too, so every
// "native" conversion is a plain copy. Nothing here keeps state: every
// function may run on any thread at the same time, on distinct arguments.
//
// A trailing `void* logger` is an optional `zizi::Logger*`; only the Base64
// decoders log (component "StringUtils"), the others ignore it.
namespace StringUtils {

// ---- Native / UTF-8 conversions -------------------------------------------

// out = the C string. A null `in` gives false and an empty out.
bool NativeToUTF8(const char* in, std::string& out, void* logger = nullptr);
bool NativeToUTF8(const std::string& in, std::string& out, void* logger = nullptr);
std::string NativeToUTF8(const std::string& in, void* logger = nullptr);

// out = the C string; a null `in` gives the empty string.
bool UTF8ToNative(const char* in, std::string& out, void* logger = nullptr);
bool UTF8ToNative(const std::string& in, std::string& out, void* logger = nullptr);
std::string UTF8ToNative(const std::string& in, void* logger = nullptr);

// ---- Numbers to text and back ---------------------------------------------

bool IntToNativeString(int n, std::string& out, void* logger = nullptr);  // "%d"
std::string IntToNativeString(int n);                                     // "%d"
std::string IntToUTF8(int n);                                             // "%d"
bool LongToNativeString(long long n, std::string& out);                   // "%lld"
// "%f" (six decimals). Any magnitude fits: the text is as long as it needs.
bool DoubleToNativeString(double d, std::string& out);

// The C library's atoi rules (leading white space, optional sign, decimal
// digits up to the first other character, 0 when there are none), except
// that a value outside the int range gives INT_MIN or INT_MAX.
int NativeStringToInt(const std::string& s, void* logger = nullptr);

// Hexadecimal when the text starts with "0x" or "0X", else signed decimal;
// leading white space skipped, the longest valid number taken, the rest
// ignored. Nothing readable gives 0; out of range gives the nearest bound.
long long NativeStringToLong(const std::string& s, void* logger = nullptr);

// ---- GUIDs -------------------------------------------------------------------

// out = a new random (version 4) GUID: 36 characters, upper-case hexadecimal
// in groups 8-4-4-4-12 joined by "-", no braces. Drawn from the kernel's
// cryptographic generator, so the text is fit for names that must not be
// guessed (pipes, temporary folders). False, with out unchanged, only when
// the random source fails.
[[nodiscard]] bool GUIDString(std::string& out);
[[nodiscard]] bool GUIDString(std::string& out, velna::RandomSource& random);
// True when `text` has the form of a GUID: 8-4-4-4-12 hex digits (either case).
bool IsGUIDString(const std::string& text);

// ---- Case and errors -----------------------------------------------------------

// Only ASCII letters change; every other byte is copied.
std::string ToLower(const std::string& s);
std::string ToUpper(const std::string& s);

// "Error <err> <strerror text>"; err = -1 takes the current errno.
std::string GetLastErrorString(int err);

// ---- Text operations ---------------------------------------------------------

// Replaces every occurrence of `what`, scanning on after each inserted text
// (so "a" -> "aa" in "aaa" gives "aaaaaa"). An empty `what` changes nothing.
void Replace(std::string& s, const std::string& what, const std::string& with);

// Splits `s` at every `delim`: "a,b," gives "a", "b", ""; the empty string
// gives no pieces. `out` is emptied first. An empty `delim` gives the whole
// (non-empty) text as one piece. Returns the number of pieces.
int SplitStrings(std::vector<std::string>& out, const std::string& s, const std::string& delim);

// The parts joined with `delim` between neighbours.
std::string CombineStrings(const std::vector<std::string>& parts, const std::string& delim);

// ---- URLs --------------------------------------------------------------------

// Percent-encodes in place: every byte except ASCII letters, digits and
// "-_.!~*'()" becomes "%XX" (upper-case hexadecimal). Text that is not
// valid UTF-8 gives false and is left unchanged.
bool GetURLEncodedString(std::string& s);

// Decodes every "%XX" in place ("+" stays "+"). A malformed escape or a
// result that is not valid UTF-8 gives false and leaves `s` unchanged.
bool GetURLDecodedString(std::string& s);

// Adds the "key=value" pairs of the query of `url` (an absolute URL or a
// relative reference, read by libcurl's URL parser: the query ends where the
// "#" of the fragment begins) to `params`; later keys overwrite earlier
// ones. A piece is split at its first "=": the value is all that follows
// it. Keys and values are not decoded; a piece without "=" gives its key an
// empty value; empty pieces and empty keys are skipped. An empty url or one
// the parser refuses gives false and leaves `params` as it was; a url
// without a query true and no entries.
bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params);

// ---- Base64 and gzip ----------------------------------------------------------

// Decodes the first `length` bytes of `text` (standard alphabet, "=" padding;
// groups after a padded group are decoded too). White space is skipped; any
// other byte outside the alphabet, a misplaced "=", or input that ends inside
// a group fails. Failures are logged (level 40) and leave the outputs
// untouched.
[[nodiscard]] bool DecodeBase64Data(const char* text, int length, std::string& out,
                                    void* logger = nullptr);
// As above; on success outLength = the decoded length and, when `out` is not
// null and the length is above 0, *out = a new array of that many bytes that
// the caller releases with delete[].
[[nodiscard]] bool DecodeBase64Data(const char* text, int length, unsigned char** out,
                                    int& outLength, void* logger = nullptr);

// The default ceiling of GunzipString's output.
inline constexpr size_t kDefaultGunzipLimit = 128u * 1024 * 1024;

// Inflates gzip data (one or more members). Empty input gives true and an
// empty out. True only when every member ends properly: truncated, damaged
// or non-gzip input, and output beyond `maxOutput` bytes, give false with
// out empty.
[[nodiscard]] bool GunzipString(const std::string& in, std::string& out,
                                size_t maxOutput = kDefaultGunzipLimit);

// ---- Versions ----------------------------------------------------------------

struct PackageVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t micro = 0;
  int64_t build = 0;
};

// Fills as many fields as the dotted text supplies (each piece read with
// NativeStringToInt); the other fields keep their values. Always true.
bool GetPackageVersionFromPackageVersionString(const std::string& s, PackageVersion& v);

// -1, 0 or 1 comparing major, minor, micro, build in turn.
int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b);

// The dot-separated numbers of `s`, each read with NativeStringToLong.
std::vector<long long> GetVersionAsArray(const std::string& s);

// -1, 0 or 1: the first differing number decides; on a tie over the common
// length the longer list is greater ("1.2" < "1.2.0").
int CompareNumericalVersionStrings(const std::string& a, std::string b);

}  // namespace StringUtils
