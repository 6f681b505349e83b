#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velna {

// Source of random bytes. The system source draws from the kernel's
// cryptographic generator (getrandom); tests inject a deterministic one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with `length` random bytes. Returns false only when the
  // source failed (the buffer content is then unspecified).
  [[nodiscard]] virtual bool Fill(void* out, size_t length) = 0;

  // A uniformly distributed number in [0, bound); 0 when bound is 0.
  uint64_t Below(uint64_t bound);
};

// The kernel's cryptographic source, shared by the whole process; safe to use
// from any thread.
RandomSource& SystemRandom();

// `bytes` bytes of `random` as 2 * `bytes` lower-case hexadecimal digits (a
// key or a name nobody can predict); "" when the source failed.
std::string RandomHex(size_t bytes, RandomSource& random = SystemRandom());

}  // namespace velna
