/*
 * Builds a 32-character text that identifies the machine from its MAC address and platform serial
 * number. Each source is turned into text, digested and Base64-encoded, and
 * GenerateMachineSignature joins the first 14 characters of both results behind a fixed prefix.
 * The digest runs the MD5 rounds but reads and writes its words most significant byte first, so
 * its results differ from standard MD5. It must be used in the order init, update, final.
 */
#include "stores/opm/machine_signature.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "stores/common/machine_sources.h"

namespace {

constexpr char kEmptyValue[] = "EmptyValue";
// Counts the closing NUL, so at most 23 characters of a serial are used. It must match the array
// size in getPlatformSerialNumber.
constexpr size_t kSerialCapacity = 24;

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// `bits` must be 1 to 31, as a shift by 32 is undefined; the table above holds 4 to 23.
uint32_t RotateLeft(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

// The bytes 12 34 56 78 (hexadecimal) give 0x12345678.
uint32_t BigEndianWord(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// Four groups of 16 steps, each with its own mixing function and its own order of message words:
// step 16 takes word 81 % 16 = 1, step 32 word 101 % 16 = 5, step 48 word 336 % 16 = 0. Sums wrap
// at 32 bits by design.
void signatureDigestTransform(uint32_t state[4], const uint32_t words[16]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old `d` is saved before the shift and becomes the new `a` only after the sum has used
    // the old `a`.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSines[i] + words[g], kShifts[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void TransformBlock(SignatureDigest& digest) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = BigEndianWord(digest.buffer + 4 * i);
  signatureDigestTransform(digest.state, words);
}

}  // namespace

void signatureDigestInit(SignatureDigest& digest) {
  digest.state[0] = 0x67452301;
  digest.state[1] = 0xefcdab89;
  digest.state[2] = 0x98badcfe;
  digest.state[3] = 0x10325476;
  digest.count = 0;
  std::memset(digest.buffer, 0, sizeof digest.buffer);
}

// Between calls the buffer holds `count % 64` pending bytes: after 70 bytes, one block has been
// transformed and 6 wait.
void signatureDigestUpdate(SignatureDigest& digest, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    digest.buffer[digest.count % 64] = bytes[i];
    ++digest.count;
    if (digest.count % 64 == 0) TransformBlock(digest);
  }
}

void signatureDigestFinal(SignatureDigest& digest, uint8_t out[16]) {
  uint64_t bits = uint64_t{digest.count} * 8;
  size_t used = digest.count % 64;
  digest.buffer[used++] = 0x80;
  // The marker byte must leave bytes 56 to 63 free for the length. With 55 pending bytes it just
  // fits; with 60, `used` is 61, so this block is filled with zeros and a further one carries the
  // length.
  if (used > 56) {
    std::memset(digest.buffer + used, 0, 64 - used);
    TransformBlock(digest);
    used = 0;
  }
  std::memset(digest.buffer + used, 0, 56 - used);
  // The last block: fourteen message words as read above, then the length
  // in bits as two plain numbers.
  uint32_t words[16];
  for (int i = 0; i < 14; ++i) words[i] = BigEndianWord(digest.buffer + 4 * i);
  // The length goes in as numbers, low half first, and not through BigEndianWord, which is why
  // TransformBlock is not used here. For a 12-character text these words are 96 and 0.
  words[14] = static_cast<uint32_t>(bits);
  words[15] = static_cast<uint32_t>(bits >> 32);
  signatureDigestTransform(digest.state, words);
  for (int i = 0; i < 4; ++i) {
    out[4 * i] = static_cast<uint8_t>(digest.state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(digest.state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(digest.state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(digest.state[i]);
  }
}

// Three bytes become four characters, with '=' for those missing at the end. A 16-byte digest
// gives five full groups and one spare byte, so 24 characters ending in "==". Empty input clears
// `out` and returns -1.
int encodeBase64(const uint8_t* bytes, size_t length, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  if (!bytes || length == 0) return -1;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (i + 1 < length) group |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < length) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < length ? kAlphabet[group & 63] : '=';
  }
  return static_cast<int>(out.size());
}

void digestText(const uint8_t* bytes, size_t length, std::string& out) {
  SignatureDigest digest;
  signatureDigestInit(digest);
  signatureDigestUpdate(digest, bytes, length);
  uint8_t sum[16];
  signatureDigestFinal(digest, sum);
  encodeBase64(sum, sizeof sum, out);
}

bool getPrimaryMACAddressText(char text[20]) {
  std::array<uint8_t, 6> address{};
  if (!velna::stores::CurrentMachineSources().PrimaryMacAddress(address)) return false;
  // Twelve lower-case digits without separators, and the NUL. The letter case is part of what gets
  // digested, so changing it would change the signature.
  std::snprintf(text, 13, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2],
                address[3], address[4], address[5]);
  return true;
}

bool getPlatformSerialNumber(char text[24]) {
  std::string serial;
  if (!velna::stores::CurrentMachineSources().PlatformSerialNumber(serial)) return false;
  const char* blanks = " \t\r\n\v\f";
  size_t first = serial.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  // A non-blank character was found above, so the search from the end succeeds too.
  serial = serial.substr(first, serial.find_last_not_of(blanks) - first + 1);
  // A machine id is longer than the signature's field: its first characters
  // are unique enough to tell machines apart.
  serial.resize(std::min(serial.size(), kSerialCapacity - 1));
  // Runs after the cut, so characters beyond the 23rd cannot cause a refusal. `unsigned char`
  // keeps bytes above 0x7F from comparing as negative.
  for (unsigned char c : serial) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  std::memcpy(text, serial.c_str(), serial.size() + 1);
  return true;
}

bool GenerateMachineSignature(char signature[33]) {
  // Leaves an empty text in `signature` when neither source is available.
  std::memset(signature, 0, 33);
  char mac[20] = {};
  char serial[kSerialCapacity] = {};
  bool haveMac = getPrimaryMACAddressText(mac);
  bool haveSerial = getPlatformSerialNumber(serial);
  if (!haveMac && !haveSerial) return false;
  // One missing source is replaced by a fixed word that fits both arrays, so the signature stays
  // 32 characters long and still depends on the other source.
  if (!haveMac) std::strcpy(mac, kEmptyValue);
  if (!haveSerial) std::strcpy(serial, kEmptyValue);
  std::memcpy(signature, "5000", 4);
  std::string text;
  digestText(reinterpret_cast<const uint8_t*>(mac), std::strlen(mac), text);
  // 4 + 14 + 14 = 32 characters. Each digest text has 24, so 14 can be taken, and a change in one
  // source alters only its own part.
  std::memcpy(signature + 4, text.data(), 14);
  digestText(reinterpret_cast<const uint8_t*>(serial), std::strlen(serial), text);
  std::memcpy(signature + 18, text.data(), 14);
  signature[32] = '\0';
  return true;
}
