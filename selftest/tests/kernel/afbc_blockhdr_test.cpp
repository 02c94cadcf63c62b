// The page-fault test's AFBC superblock header and its fault-line match.
#include <cstring>

#include <gtest/gtest.h>

#include "afbc_blockhdr.h"

namespace
{

// The sixteen sizes as one 96-bit little-endian stream, size i at bit 6i.
uint8_t bit_of(const afbc_blockhdr &h, unsigned bit)
{
    // Bit 90, for example, is bit 2 of byte 11.
    return (h.packed_sizes[bit / 8] >> (bit % 8)) & 1;
}

unsigned size_at(const afbc_blockhdr &h, unsigned i)
{
    // A size can cross a byte border, so it is gathered bit by bit, lowest first: size 1 takes the
    // top two bits of byte 0 and the low four of byte 1.
    unsigned v = 0;
    for (unsigned b = 0; b < 6; ++b)
        v |= unsigned{bit_of(h, 6 * i + b)} << b;
    return v;
}

TEST(AfbcBlockHeader, PacksSizesAndReturnsTheBodyLength)
{
    // Eight times 38, seven times 25 and one 37 make 304 + 175 + 37 = 516.
    const uint8_t sizes[16] = {38, 25, 38, 25, 38, 37, 25, 38, 25, 38, 25, 38, 25, 38, 25, 38};
    afbc_blockhdr h;
    // A nonzero fill makes bits that the generator leaves unwritten show up.
    memset(&h, 0xAA, sizeof h);
    EXPECT_EQ(generate_afbc_blockhdr(0x200000, sizes, &h), 516u);
    EXPECT_EQ(h.body_base_ptr, 0x200000u);
    uint8_t raw[16];
    memcpy(raw, &h, sizeof raw);
    EXPECT_EQ(raw[0], 0x00);
    EXPECT_EQ(raw[2], 0x20); // little-endian offset
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(size_at(h, i), sizes[i]) << "size " << i;
}

TEST(AfbcBlockHeader, SizesAreTakenModulo64)
{
    uint8_t sizes[16] = {};
    // 69 becomes 5, and the returned length adds the reduced sizes: 5 + 63 = 68, not 69 + 255.
    sizes[0] = 64 + 5;
    sizes[15] = 255; // 63
    afbc_blockhdr h;
    EXPECT_EQ(generate_afbc_blockhdr(0, sizes, &h), 5u + 63u);
    EXPECT_EQ(size_at(h, 0), 5u);
    EXPECT_EQ(size_at(h, 15), 63u);
    // Size 14 is zero and fills the low two bits of this byte; 63 shifted up by two gives 0xFC.
    EXPECT_EQ(h.packed_sizes[11], 0xFC); // bits 90..95
}

TEST(FaultLine, NeedsBothTheEventSourceAndTheFaultName)
{
    EXPECT_TRUE(check_for_fault(nullptr, "<3>[ 12.5] [drm:mirvek_print_events [mirvek]] ACE0 err"));
    // Each of these two lines lacks one half of the match: first the fault name, then the event
    // source.
    EXPECT_FALSE(check_for_fault(nullptr, "<3>[ 12.5] [drm:mirvek_print_events [mirvek]] ok"));
    EXPECT_FALSE(check_for_fault(nullptr, "<3>[ 12.5] ACE0 page fault"));
}

} // namespace
