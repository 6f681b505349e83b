// Base64 decoding and gzip inflation of StringUtils.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"

namespace StringUtils {
namespace {

constexpr const char* kComponent = "StringUtils";

bool IsBase64Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The 6-bit value of an alphabet character; -1 for "=" and -2 for anything
// outside the alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

// Decodes exactly `length` bytes of `text`. Only white space is skipped:
// anything else outside the alphabet is an error rather than a silent zero,
// so corrupt input cannot turn into plausible-looking bytes.
bool DecodeBase64(const char* text, size_t length, std::string& decoded) {
  decoded.clear();
  decoded.reserve(length / 4 * 3 + 3);
  int group[4];
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (IsBase64Space(c)) continue;
    const int value = Base64Value(c);
    if (value == -2) return false;
    group[count++] = value;
    if (count < 4) continue;
    count = 0;
    if (group[0] < 0 || group[1] < 0) return false;
    const unsigned bits = (unsigned(group[0]) << 18) | (unsigned(group[1]) << 12) |
                          (unsigned(group[2] < 0 ? 0 : group[2]) << 6) |
                          unsigned(group[3] < 0 ? 0 : group[3]);
    decoded += static_cast<char>((bits >> 16) & 0xFF);
    if (group[2] < 0) {
      if (group[3] >= 0) return false;  // "xx=y"
      continue;
    }
    decoded += static_cast<char>((bits >> 8) & 0xFF);
    if (group[3] < 0) continue;
    decoded += static_cast<char>(bits & 0xFF);
  }
  return count == 0;  // input ending inside a group is truncated
}

bool DecodeChecked(const char* text, int length, std::string& decoded, void* logger) {
  if (!text || length <= 0) {
    VORERaruz::UtilLogTo(logger, 40, kComponent, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  if (!DecodeBase64(text, static_cast<size_t>(length), decoded)) {
    VORERaruz::UtilLogTo(logger, 40, kComponent, "Failed to decode from base 64.");
    return false;
  }
  return true;
}

struct InflateStream {
  z_stream stream{};
  bool ready = false;
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
};

}  // namespace

bool DecodeBase64Data(const char* text, int length, std::string& out, void* logger) {
  std::string decoded;
  if (!DecodeChecked(text, length, decoded, logger)) return false;
  out = std::move(decoded);
  return true;
}

bool DecodeBase64Data(const char* text, int length, unsigned char** out, int& outLength,
                      void* logger) {
  std::string decoded;
  if (!DecodeChecked(text, length, decoded, logger)) return false;
  // The decoded text is shorter than `length`, so it fits an int.
  outLength = static_cast<int>(decoded.size());
  if (out && !decoded.empty()) {
    auto bytes = std::make_unique<unsigned char[]>(decoded.size());
    std::memcpy(bytes.get(), decoded.data(), decoded.size());
    *out = bytes.release();  // the caller owns the array (delete[])
  }
  return true;
}

bool GunzipString(const std::string& in, std::string& out, size_t maxOutput) {
  out.clear();
  if (in.empty()) return true;

  InflateStream inflater;
  if (inflateInit2(&inflater.stream, 31) != Z_OK) return false;  // gzip wrapper only
  inflater.ready = true;

  std::string produced;
  // Start near the input size and double: the cost stays linear in the output.
  size_t capacity = std::min(std::max<size_t>(in.size() * 2, 4096), maxOutput + 1);
  produced.resize(capacity);
  size_t used = 0;

  z_stream& stream = inflater.stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t inputLeft = in.size();

  for (;;) {
    if (used == produced.size()) {
      if (produced.size() > maxOutput) return false;  // the ceiling was passed
      capacity = std::min(produced.size() * 2, maxOutput + 1);
      produced.resize(capacity);
    }
    // zlib counts in uInt; feed at most 1 GiB per call.
    const uInt inChunk = static_cast<uInt>(std::min<size_t>(inputLeft, 1u << 30));
    const uInt outChunk = static_cast<uInt>(std::min<size_t>(produced.size() - used, 1u << 30));
    stream.avail_in = inChunk;
    stream.next_out = reinterpret_cast<Bytef*>(produced.data() + used);
    stream.avail_out = outChunk;

    const int result = inflate(&stream, Z_NO_FLUSH);
    inputLeft -= inChunk - stream.avail_in;
    used += outChunk - stream.avail_out;
    if (used > maxOutput) return false;

    if (result == Z_STREAM_END) {
      if (inputLeft == 0) break;
      // Another gzip member follows; anything else fails in the next round.
      if (inflateReset(&stream) != Z_OK) return false;
      continue;
    }
    // Z_BUF_ERROR: no progress possible, the input ended before the stream
    // did; anything else: damaged data, not gzip, out of memory.
    if (result != Z_OK) return false;
    if (inputLeft == 0 && stream.avail_out != 0) return false;  // truncated
  }
  produced.resize(used);
  out = std::move(produced);
  return true;
}

}  // namespace StringUtils
