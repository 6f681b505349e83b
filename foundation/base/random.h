#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace velna
