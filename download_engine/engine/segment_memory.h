#pragma once

#include <cstdint>
#include <memory>

// Memory of segment buffers. A segment buffer is filled once from the
// network and written once; on Linux a buffer of 2 MiB or more is aligned so
// that the kernel may back it with huge pages, which spares hundreds of page
// faults per segment.

// `length` bytes, uninitialised; null when memory is short.
uint8_t* AllocateSegmentMemory(uint64_t length);
// Frees memory of AllocateSegmentMemory (null is ignored).
void FreeSegmentMemory(uint8_t* data);

struct SegmentMemoryDeleter {
  void operator()(uint8_t* data) const { FreeSegmentMemory(data); }
};
using SegmentMemory = std::unique_ptr<uint8_t[], SegmentMemoryDeleter>;
