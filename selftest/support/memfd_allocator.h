// A buffer allocator over memfd for tests that need no board: same operation
// table, plain shared memory, and counters of what is live.
#pragma once

#include <cstdint>

#include "zelvandp_allocator.h"

class MemfdAllocator
{
  public:
    // Planes larger than `max_plane_bytes` are refused (keeps fuzzing cheap).
    explicit MemfdAllocator(uint64_t max_plane_bytes = uint64_t{1} << 31);

    const zelvandp_allocator *get() const { return &table_.base; }

    int alloc_calls() const { return table_.alloc_calls; }
    int live_planes() const { return table_.live_planes; }
    int live_maps() const { return table_.live_maps; }
    void fail_mmap(bool fail) { table_.fail_mmap = fail; }

    // The table with its counters; the operations find them through `base`.
    struct table {
        zelvandp_allocator base;
        uint64_t max_plane_bytes;
        int alloc_calls;
        int live_planes;
        int live_maps;
        bool fail_mmap;
    };

  private:
    table table_;
};
