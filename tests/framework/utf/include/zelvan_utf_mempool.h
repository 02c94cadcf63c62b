// Memory pools: 16-byte aligned pieces handed out from large blocks, freed only
// as a whole. Thread-safe once initialised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvan_tpi.h"

typedef struct zelvan_utf_mempool_block {
    struct zelvan_utf_mempool_block *previous_block; // older block; NULL for the first
    size_t size;                                     // size of the data area
    size_t space_used;                               // bytes handed out, a multiple of 16
    size_t allocated;                                // bytes taken from the heap
    zelvan_tpi_uint8 *data;                          // start of the data area
} zelvan_utf_mempool_block;

typedef struct zelvan_utf_mempool {
    zelvan_utf_mempool_block *last_block; // the block new pieces come from
    size_t block_size;                    // data area of a standard block
    zelvan_tpi_uint32 allocations;        // allocation requests so far
    int32_t max_allocations;              // request limit; -1 = none
    zelvan_tpi_mutex pool_lock;           // guards allocation and destruction
} zelvan_utf_mempool;

typedef enum zelvan_utf_memerr : int {
    ZELVAN_UTF_MEM_ERROR = 0,
    ZELVAN_UTF_MEM_OK = 1,
} zelvan_utf_memerr;

// A block size of 0 gives 4096-byte blocks. Not thread-safe: initialise a
// pool before sharing it.
zelvan_utf_memerr zelvan_utf_mempool_init(zelvan_utf_mempool *pool, size_t block_size);
// NULL on failure or for a NULL pool.
void *zelvan_utf_mempool_alloc(zelvan_utf_mempool *pool, size_t size);
zelvan_utf_memerr zelvan_utf_mempool_destroy(zelvan_utf_mempool *pool);
