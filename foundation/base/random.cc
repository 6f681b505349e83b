/*
 * Draws random bytes from getrandom and derives bounded numbers and hexadecimal text from them.
 * Below and RandomHex both go through the virtual Fill, so an injected source drives them too.
 */
#include "foundation/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace velna {
namespace {

class KernelRandom final : public RandomSource {
 public:
  bool Fill(void* out, size_t length) override {
    auto* p = static_cast<unsigned char*>(out);
    while (length > 0) {
      // getrandom may deliver fewer bytes than asked, so the loop advances by n until the buffer
      // is full.
      ssize_t n = getrandom(p, length, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

uint64_t RandomSource::Below(uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the distribution uniform.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    uint64_t value = 0;
    // There is no return value that could report a failed source, so the process ends instead of
    // using a predictable number.
    if (!Fill(&value, sizeof value)) std::abort();
    // For bound 10 the limit is 18446744073709551610, so the top six values are redrawn and each
    // remainder stays equally likely.
    if (value < limit) return value % bound;
  }
}

RandomSource& SystemRandom() {
  static KernelRandom source;
  return source;
}

std::string RandomHex(size_t bytes, RandomSource& random) {
  std::vector<unsigned char> drawn(bytes);
  if (!random.Fill(drawn.data(), drawn.size())) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char byte : drawn) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace velna
