// Memory pools. A block is one heap allocation: a header rounded up to 48 bytes
// followed by the data area, so with the heap's 16-byte alignment every piece
// handed out is 16-byte aligned.
#include "zelvan_utf_mempool.h"

#include <cstdint>

namespace
{

constexpr size_t default_block_size = 4096;
constexpr size_t alignment = 16;
constexpr size_t header_size =
    (sizeof(zelvan_utf_mempool_block) + alignment - 1) & ~(alignment - 1);
static_assert(header_size == 48);

// Rounds up to a multiple of 16; false when that would wrap.
bool _zelvan_utf_aligned_size(size_t size, size_t *aligned)
{
    if (size > SIZE_MAX - (alignment - 1))
        return false;
    *aligned = (size + alignment - 1) & ~(alignment - 1);
    return true;
}

zelvan_utf_mempool_block *_zelvan_utf_allocate_block(size_t size)
{
    if (size > SIZE_MAX - header_size)
        return nullptr;
    const size_t allocated = header_size + size;
    auto *raw = static_cast<zelvan_tpi_uint8 *>(zelvan_tpi_alloc(allocated));
    if (raw == nullptr)
        return nullptr;
    auto *block = reinterpret_cast<zelvan_utf_mempool_block *>(raw);
    block->previous_block = nullptr;
    block->size = size;
    block->space_used = 0;
    block->allocated = allocated;
    block->data = raw + header_size;
    return block;
}

void free_chain(zelvan_utf_mempool_block *block)
{
    while (block != nullptr) {
        zelvan_utf_mempool_block *previous = block->previous_block;
        zelvan_tpi_free(block);
        block = previous;
    }
}

struct pool_guard {
    explicit pool_guard(zelvan_utf_mempool *pool) : pool(pool)
    {
        zelvan_tpi_mutex_lock(&pool->pool_lock);
    }
    ~pool_guard() { zelvan_tpi_mutex_unlock(&pool->pool_lock); }
    pool_guard(const pool_guard &) = delete;
    pool_guard &operator=(const pool_guard &) = delete;
    zelvan_utf_mempool *pool;
};

} // namespace

zelvan_utf_memerr zelvan_utf_mempool_init(zelvan_utf_mempool *pool, size_t block_size)
{
    if (pool == nullptr)
        return ZELVAN_UTF_MEM_ERROR;
    pool->last_block = nullptr;
    pool->allocations = 0;
    pool->max_allocations = -1;
    // Rounding here keeps every block's size a multiple of 16, so space_used
    // (always a multiple of 16) can never pass a block's size.
    if (block_size == 0)
        block_size = default_block_size;
    if (!_zelvan_utf_aligned_size(block_size, &pool->block_size))
        return ZELVAN_UTF_MEM_ERROR;
    zelvan_utf_mempool_block *first = _zelvan_utf_allocate_block(pool->block_size);
    if (first == nullptr)
        return ZELVAN_UTF_MEM_ERROR;
    if (!zelvan_tpi_mutex_init(&pool->pool_lock)) {
        zelvan_tpi_free(first);
        return ZELVAN_UTF_MEM_ERROR;
    }
    pool->last_block = first;
    return ZELVAN_UTF_MEM_OK;
}

void *zelvan_utf_mempool_alloc(zelvan_utf_mempool *pool, size_t size)
{
    if (pool == nullptr)
        return nullptr;
    pool_guard guard(pool);
    zelvan_utf_mempool_block *current = pool->last_block;
    if (current == nullptr)
        return nullptr;
    pool->allocations += 1;
    if (pool->max_allocations >= 0 &&
        pool->allocations >= static_cast<zelvan_tpi_uint32>(pool->max_allocations))
        return nullptr;
    size_t aligned = 0;
    if (!_zelvan_utf_aligned_size(size, &aligned))
        return nullptr;

    if (aligned <= current->size - current->space_used) {
        void *piece = current->data + current->space_used;
        current->space_used += aligned;
        return piece;
    }

    if (aligned <= pool->block_size && aligned <= current->space_used) {
        zelvan_utf_mempool_block *fresh = _zelvan_utf_allocate_block(pool->block_size);
        if (fresh == nullptr)
            return nullptr;
        fresh->previous_block = current;
        fresh->space_used = aligned;
        pool->last_block = fresh;
        return fresh->data;
    }

    // A dedicated block, kept behind the current one so that a mostly empty
    // current block goes on serving small requests.
    zelvan_utf_mempool_block *dedicated = _zelvan_utf_allocate_block(aligned);
    if (dedicated == nullptr)
        return nullptr;
    dedicated->space_used = aligned;
    dedicated->previous_block = current->previous_block;
    current->previous_block = dedicated;
    return dedicated->data;
}

zelvan_utf_memerr zelvan_utf_mempool_destroy(zelvan_utf_mempool *pool)
{
    if (pool == nullptr)
        return ZELVAN_UTF_MEM_OK;
    // A pool without blocks was never set up or is already destroyed: its
    // lock is not usable, so it is not touched.
    if (pool->last_block == nullptr)
        return ZELVAN_UTF_MEM_ERROR;
    {
        pool_guard guard(pool);
        free_chain(pool->last_block);
        pool->last_block = nullptr;
    }
    zelvan_tpi_mutex_term(&pool->pool_lock);
    return ZELVAN_UTF_MEM_OK;
}
