/*
 * Checks rle_pack and rle_unpack against a second decoder, product_decode, written out here. Fixed
 * vectors pin the packed bytes; random inputs are then packed, read back by both decoders and
 * compared with the original. Last, a stream that ends before a run's count must be refused.
 */
#include "simafbc/rle.h"

#include <gtest/gtest.h>

#include <random>

using namespace simafbc;

namespace
{

// The product's decoder, step by step as the test library defines it.
std::vector<uint8_t> product_decode(const std::vector<uint8_t> &in, size_t out_size,
                                    size_t &consumed)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < in.size() && out.size() < out_size) {
        // Two equal bytes open a run and the third is its whole length, the pair included: 41 41
        // 05 gives five bytes.
        if (i + 1 < in.size() && in[i + 1] == in[i]) {
            if (in.size() - i < 3)
                break;
            size_t n = in[i + 2];
            if (out.size() + n > out_size)
                break;
            out.insert(out.end(), n, in[i]);
            i += 3;
        } else {
            out.push_back(in[i++]);
        }
    }
    // Stays short of in.size() when the loop stopped at a cut-off or oversized run.
    consumed = i;
    return out;
}

} // namespace

TEST(ByteRle, PacksRunsAndLiterals)
{
    using V = std::vector<uint8_t>;
    EXPECT_EQ(rle_pack(V{0x41, 0x41, 0x41, 0x41, 0x41, 0x42}), (V{0x41, 0x41, 5, 0x42}));
    EXPECT_EQ(rle_pack(V{1, 2, 3}), (V{1, 2, 3}));
    EXPECT_EQ(rle_pack(V{7, 7}), (V{7, 7, 2}));
    // A count byte holds at most 255, so 300 splits into 255 + 45, while 256 leaves one plain
    // literal.
    EXPECT_EQ(rle_pack(V(300, 9)), (V{9, 9, 255, 9, 9, 45}));
    EXPECT_EQ(rle_pack(V(256, 9)), (V{9, 9, 255, 9}));
    EXPECT_EQ(rle_pack(V{}), V{});
}

// Whatever the input, the product's decoder gets it back and uses the whole stream.
TEST(ByteRle, ProductDecoderRestoresEveryInput)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> in;
        while (in.size() < 2000) {
            uint8_t b = uint8_t(rng() % 4);
            // Mostly runs of 1 to 3, otherwise 0 to 699 so that some need splitting.
            size_t run = rng() % 3 ? 1 + rng() % 3 : rng() % 700;
            in.insert(in.end(), run, b);
        }
        std::vector<uint8_t> packed = rle_pack(in);
        size_t consumed = 0;
        EXPECT_EQ(product_decode(packed, in.size(), consumed), in);
        EXPECT_EQ(consumed, packed.size());
        std::vector<uint8_t> back;
        ASSERT_TRUE(rle_unpack(packed, back));
        EXPECT_EQ(back, in);
    }
}

TEST(ByteRle, UnpackRefusesAPairWithoutCount)
{
    std::vector<uint8_t> out;
    EXPECT_FALSE(rle_unpack(std::vector<uint8_t>{1, 0x41, 0x41}, out));
    ASSERT_TRUE(rle_unpack(std::vector<uint8_t>{0x41, 0x41, 0}, out));
    EXPECT_TRUE(out.empty());
}
