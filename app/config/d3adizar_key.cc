/*
 * Turns the modulus and exponent, set as hex text at build time, into the bytes of one shared key.
 */
#include "app/config/d3adizar_key.h"

#include <string_view>

namespace {

std::vector<unsigned char> FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    // A single non-hex character discards the bytes decoded so far, so the result is empty, never
    // partial.
    if (high < 0 || low < 0) return {};
    // For "1f", 1 * 16 + 15 gives 31.
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

const D3AdizarKey& BuiltInD3AdizarKey() {
  // Decoded once, on the first call; later calls return the same object.
  static const D3AdizarKey key{FromHex(VELNA_D3ADIZAR_MODULUS), FromHex(VELNA_D3ADIZAR_EXPONENT)};
  return key;
}
