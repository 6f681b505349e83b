#include "download_engine/engine/segment_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr uint64_t kHugePage = 2 * 1024 * 1024;

}  // namespace

uint8_t* AllocateSegmentMemory(uint64_t length) {
  if (length == 0) length = 1;
  if (length < kHugePage) return static_cast<uint8_t*>(std::malloc(length));
  // Whole huge pages, aligned to one: the kernel can map each with a single
  // fault. Without transparent huge pages the advice is ignored.
  const uint64_t rounded = (length + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = nullptr;
  if (posix_memalign(&memory, kHugePage, rounded) != 0) return nullptr;
  (void)madvise(memory, rounded, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(memory);
}

void FreeSegmentMemory(uint8_t* data) { std::free(data); }
