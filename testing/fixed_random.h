#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/base/random.h"

namespace velna::testing {

// Random bytes of a fixed value, for names drawn at random.
class FixedRandom : public velna::RandomSource {
 public:
  explicit FixedRandom(uint8_t value) : value_(value) {}
  bool Fill(void* out, size_t length) override {
    std::memset(out, value_, length);
    return true;
  }

 private:
  uint8_t value_;
};

}  // namespace velna::testing
