// The buffer allocator over the Linux DMA heaps: every plane is a dma-buf.
#pragma once

#include <cstdint>

#include "zelvandp_allocator.h"

enum dma_heap_type : uint32_t {
    DMA_HEAP_TYPE_CMA = 0,
    DMA_HEAP_TYPE_SYSTEM = 1,
    DMA_HEAP_TYPE_SYSTEM_UNCACHED = 2,
};

// Heap masks of dma_heap_allocator_create.
#define DMA_HEAP_MASK_CMA 1u
#define DMA_HEAP_MASK_SYSTEM 2u
#define DMA_HEAP_MASK_SYSTEM_UNCACHED 4u

// The table comes first: a pointer to this is a pointer to the table.
struct zelvandp_dma_heap_allocator {
    zelvandp_allocator base;
    bool merge_planes;  // all planes of a buffer share one dma-buf
    int dma_heap_fd;    // -1 when not open
    uint32_t heap_type; // dma_heap_type
};

// Mask 1, 2 or 4 picks one heap; null for any other mask or a heap that cannot be opened.
zelvandp_allocator *dma_heap_allocator_create(uint32_t heap_mask, bool merge_planes);
// Closes the heap; buffers still allocated stay valid. Null is ignored.
void dma_heap_allocator_destroy(zelvandp_allocator *base);
// Whether "/dev/dma_heap" exists.
bool is_dma_heap_supported();
