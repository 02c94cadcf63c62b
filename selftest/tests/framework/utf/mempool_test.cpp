// Memory pools: piece offsets, dedicated blocks, exhaustion and concurrent use.
#include "zelvan_utf_mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// Checks a memory pool built from linked blocks, by calling its C functions and then reading its
// struct fields directly. The fixture holds one pool: init sets it up, alloc requests pieces,
// fills them and records them, and TearDown destroys the pool. A test therefore calls init before
// alloc, and can then hand the recorded pieces to expect_sound, which matches them against the
// block list that chain collects. PoolLifecycle uses a pool of its own because it tests
// destruction itself.
constexpr size_t header = 48;

uintptr_t address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Follows previous_block from the current block to the null that ends the list, so a dedicated
// block turns up behind the current one. The pool still owns the blocks, and the pointers are dead
// once it is destroyed.
std::vector<zelvan_utf_mempool_block *> chain(const zelvan_utf_mempool &pool)
{
    std::vector<zelvan_utf_mempool_block *> blocks;
    for (auto *b = pool.last_block; b != nullptr; b = b->previous_block)
        blocks.push_back(b);
    return blocks;
}

// Every block's bookkeeping is sound and each piece lies inside the used part of
// one block.
void expect_sound(const zelvan_utf_mempool &pool,
                  const std::vector<std::pair<void *, size_t>> &pieces)
{
    auto blocks = chain(pool);
    for (const auto *b : blocks) {
        EXPECT_EQ(address(b->data), address(b) + header);
        EXPECT_EQ(b->allocated, header + b->size);
        EXPECT_LE(b->space_used, b->size);
        // Pieces are handed out in steps of 16, so a block of 1000 bytes can use 992 at most.
        EXPECT_EQ(b->space_used % 16, 0u);
    }
    // List order says nothing about addresses, and the binary search below needs the blocks sorted
    // by where their data starts.
    std::sort(blocks.begin(), blocks.end(),
              [](const auto *a, const auto *b) { return address(a->data) < address(b->data); });
    for (const auto &[p, size] : pieces) {
        EXPECT_EQ(address(p) % 16, 0u);
        // The block holding p is the last one whose data starts at or before it.
        auto it = std::upper_bound(blocks.begin(), blocks.end(), address(p),
                                   [](uintptr_t a, const auto *b) { return a < address(b->data); });
        // A failure here leaves only this helper, and the calling test goes on.
        ASSERT_NE(it, blocks.begin()) << "piece below every block";
        const auto *b = *(it - 1);
        // This compares the requested size, not the rounded one, and does not look for overlap
        // between pieces. The concurrent test covers overlap with its tags.
        EXPECT_LE(address(p) + size, address(b->data) + b->space_used)
            << "piece of " << size << " bytes outside the used part of its block";
    }
}

class Pool : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // A second destroy returns an error, so a test in this fixture must leave the destruction
        // to TearDown.
        if (initialised) {
            EXPECT_EQ(zelvan_utf_mempool_destroy(&pool), ZELVAN_UTF_MEM_OK);
        }
    }
    void init(size_t block_size)
    {
        ASSERT_EQ(zelvan_utf_mempool_init(&pool, block_size), ZELVAN_UTF_MEM_OK);
        // Reached only when the assertion above held, so TearDown skips a pool that was not set
        // up.
        initialised = true;
    }
    // Fills and records a piece for expect_sound. It appends to pieces without a lock, so it must
    // stay on one thread.
    void *alloc(size_t size)
    {
        void *p = zelvan_utf_mempool_alloc(&pool, size);
        if (p != nullptr) {
            memset(p, 0xA5, size); // the sanitiser catches a piece that overruns its block
            pieces.emplace_back(p, size);
        }
        return p;
    }
    zelvan_utf_mempool pool{};
    bool initialised = false;
    std::vector<std::pair<void *, size_t>> pieces;
};

TEST_F(Pool, InitialState)
{
    // A block size of 0 selects the default of 4096.
    init(0);
    EXPECT_EQ(pool.block_size, 4096u);
    EXPECT_EQ(pool.allocations, 0u);
    // This default does not cap the requests: the concurrent test makes 24000 with it.
    EXPECT_EQ(pool.max_allocations, -1);
    ASSERT_NE(pool.last_block, nullptr);
    EXPECT_EQ(pool.last_block->previous_block, nullptr);
    EXPECT_EQ(pool.last_block->size, 4096u);
    EXPECT_EQ(pool.last_block->space_used, 0u);
    EXPECT_EQ(pool.last_block->allocated, 4096u + header);
}

TEST_F(Pool, PiecesAreRoundedToSixteenBytes)
{
    init(1024);
    const uintptr_t data = address(pool.last_block->data);
    // The requests take 16, 32, 48 and 16 bytes, so the pieces start at 0, 16, 48 and 96, and 112
    // bytes are used at the end.
    EXPECT_EQ(address(alloc(1)), data + 0);
    EXPECT_EQ(address(alloc(17)), data + 16);
    EXPECT_EQ(address(alloc(33)), data + 48);
    EXPECT_EQ(address(alloc(16)), data + 96);
    EXPECT_EQ(pool.last_block->space_used, 112u);
    EXPECT_EQ(pool.allocations, 4u);
    expect_sound(pool, pieces);
}

TEST_F(Pool, LargeRequestGetsADedicatedBlockBehindTheCurrentOne)
{
    init(4096);
    zelvan_utf_mempool_block *first = pool.last_block;
    void *small = alloc(10);
    void *large = alloc(5000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(pool.last_block, first); // the first block stays current
    ASSERT_NE(first->previous_block, nullptr);
    EXPECT_EQ(first->previous_block->data, large);
    EXPECT_GE(first->previous_block->size, 5000u);
    // The small piece took 16 bytes, and the large request must not have moved the position in the
    // current block.
    EXPECT_EQ(address(alloc(10)), address(small) + 16);
    expect_sound(pool, pieces);
}

TEST_F(Pool, RequestLargerThanTheUsedPartGetsADedicatedBlock)
{
    // 1024 does not fit in the 1008 bytes left, but abandoning a block that
    // has used only 16 bytes would waste it.
    init(1024);
    zelvan_utf_mempool_block *first = pool.last_block;
    alloc(16);
    void *big = alloc(1024);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.last_block, first);
    EXPECT_EQ(first->previous_block->data, big);
    EXPECT_EQ(address(alloc(16)), address(first->data) + 16);
    expect_sound(pool, pieces);
}

TEST_F(Pool, FullBlockIsFollowedByANewStandardBlock)
{
    init(1024);
    zelvan_utf_mempool_block *first = pool.last_block;
    // This leaves 16 bytes free. The next request rounds to 112, which does not fit but is far
    // below the 1008 already used, so the pool moves on to a new block instead of adding a
    // dedicated one.
    alloc(1008);
    void *next = alloc(100);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(pool.last_block, first);
    EXPECT_EQ(pool.last_block->previous_block, first);
    EXPECT_EQ(pool.last_block->size, 1024u);
    EXPECT_EQ(pool.last_block->data, next);
    EXPECT_EQ(pool.last_block->space_used, 112u);
    expect_sound(pool, pieces);
}

TEST_F(Pool, BlockSizeThatIsNotAMultipleOfSixteen)
{
    // Odd block sizes and requests near them: every piece stays inside the
    // used part of its block.
    init(1000);
    // 992 is 62 times 16 and just fits in the first block. 995 rounds up to 1008, more than a
    // standard block holds, so it needs a larger block.
    ASSERT_NE(alloc(992), nullptr);
    ASSERT_NE(alloc(995), nullptr);
    // The sizes run from 1 to 1000 without repeating, since 37 and 1000 share no factor. For
    // example, i = 27 asks for 1000 bytes, which rounds up to 1008.
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(alloc(1 + (i * 37) % 1000), nullptr);
    expect_sound(pool, pieces);
}

TEST_F(Pool, SizesThatWouldOverflowAreRefused)
{
    init(1024);
    // These calls bypass the fixture's alloc, which would try to fill the piece. SIZE_MAX wraps
    // when it is rounded up to 16. The other two are multiples of 16 already, but wrap once the
    // 48-byte header is added: SIZE_MAX - 47 plus 48 is 0.
    EXPECT_EQ(zelvan_utf_mempool_alloc(&pool, SIZE_MAX), nullptr);
    EXPECT_EQ(zelvan_utf_mempool_alloc(&pool, SIZE_MAX - 15), nullptr);
    EXPECT_EQ(zelvan_utf_mempool_alloc(&pool, SIZE_MAX - 47), nullptr);
    // The pool still works afterwards.
    EXPECT_EQ(alloc(8), pool.last_block->data);
    expect_sound(pool, pieces);

    zelvan_utf_mempool other{};
    // With the header added the block sizes would wrap to 47 and 7 bytes.
    EXPECT_EQ(zelvan_utf_mempool_init(&other, SIZE_MAX), ZELVAN_UTF_MEM_ERROR);
    EXPECT_EQ(zelvan_utf_mempool_init(&other, SIZE_MAX - 40), ZELVAN_UTF_MEM_ERROR);
}

TEST_F(Pool, RequestLimitLetsOneFewerThrough)
{
    init(256);
    // Set after init, which leaves -1 in this field. With a limit of 3, two requests succeed, and
    // the third and later ones are refused.
    pool.max_allocations = 3;
    EXPECT_NE(alloc(8), nullptr);
    EXPECT_NE(alloc(8), nullptr);
    EXPECT_EQ(alloc(8), nullptr);
    EXPECT_EQ(alloc(8), nullptr);
}

TEST(PoolLifecycle, NullAndRepeatedCalls)
{
    EXPECT_EQ(zelvan_utf_mempool_init(nullptr, 0), ZELVAN_UTF_MEM_ERROR);
    EXPECT_EQ(zelvan_utf_mempool_alloc(nullptr, 16), nullptr);
    EXPECT_EQ(zelvan_utf_mempool_destroy(nullptr), ZELVAN_UTF_MEM_OK);

    zelvan_utf_mempool pool{};
    ASSERT_EQ(zelvan_utf_mempool_init(&pool, 64), ZELVAN_UTF_MEM_OK);
    // A 48-byte piece leaves 16 bytes of a 64-byte block, too few for the next one, so destroy has
    // a long chain to release.
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(zelvan_utf_mempool_alloc(&pool, 48), nullptr);
    EXPECT_EQ(zelvan_utf_mempool_destroy(&pool), ZELVAN_UTF_MEM_OK);
    // The cleared pointer marks the pool as destroyed, and destroying it again is an error, unlike
    // destroying a null pool.
    EXPECT_EQ(pool.last_block, nullptr);
    EXPECT_EQ(zelvan_utf_mempool_destroy(&pool), ZELVAN_UTF_MEM_ERROR);

    // A destroyed pool can be set up again.
    ASSERT_EQ(zelvan_utf_mempool_init(&pool, 64), ZELVAN_UTF_MEM_OK);
    EXPECT_NE(zelvan_utf_mempool_alloc(&pool, 48), nullptr);
    EXPECT_EQ(zelvan_utf_mempool_destroy(&pool), ZELVAN_UTF_MEM_OK);
}

TEST_F(Pool, ConcurrentAllocationGivesDisjointPieces)
{
    init(1024);
    constexpr int threads = 8;
    constexpr int per_thread = 3000;
    struct piece {
        uint32_t *p;
        size_t words;
    };
    // Sized before the threads start, so each thread appends to its own inner vector and needs no
    // lock.
    std::vector<std::vector<piece>> got(threads);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The workers call the pool directly, because the fixture's alloc would have them all
            // append to the shared pieces vector.
            workers.emplace_back([this, t, &got] {
                for (int i = 0; i < per_thread; ++i) {
                    // Mostly small pieces, now and then one larger than a block.
                    const size_t words = (i % 97 == 0) ? 300 : 1 + (i * 7 + t) % 40;
                    auto *p = static_cast<uint32_t *>(
                        zelvan_utf_mempool_alloc(&pool, words * sizeof(uint32_t)));
                    // A failed request ends the thread early, and the count of its pieces checked
                    // after the join shows it.
                    if (p == nullptr)
                        return;
                    // The thread number goes in the top byte and the index, below 3000, in the
                    // lower bits, so no two pieces share a tag. Thread 3, piece 5 gets 0x03000005.
                    const uint32_t tag =
                        (static_cast<uint32_t>(t) << 24) | static_cast<uint32_t>(i);
                    std::fill(p, p + words, tag);
                    got[t].push_back({p, words});
                }
            });
        }
        // The tags are checked after all threads have ended, so an overwrite by a late piece is
        // seen too.
        for (auto &w : workers)
            w.join();
    }
    // Requests served from dedicated blocks count as well: 8 times 3000 is 24000.
    EXPECT_EQ(pool.allocations, static_cast<uint32_t>(threads * per_thread));
    std::set<uintptr_t> starts;
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(got[t].size(), static_cast<size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) {
            const piece &pc = got[t][i];
            const uint32_t tag = (static_cast<uint32_t>(t) << 24) | static_cast<uint32_t>(i);
            // A piece overwritten by another thread's piece loses its tag.
            ASSERT_TRUE(std::all_of(pc.p, pc.p + pc.words, [tag](uint32_t w) { return w == tag; }))
                << "thread " << t << " piece " << i;
            starts.insert(address(pc.p));
            pieces.emplace_back(pc.p, pc.words * sizeof(uint32_t));
        }
    }
    EXPECT_EQ(starts.size(), static_cast<size_t>(threads * per_thread));
    expect_sound(pool, pieces);
}

} // namespace
