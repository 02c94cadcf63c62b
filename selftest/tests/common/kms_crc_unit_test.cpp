// CRC lines of the kernel's DRM CRC format: a 10-character frame field, then
// " 0x%08x" per word, at most ten.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kms_backend_internal.h"

namespace
{

using zelvandp::test_common::detail::parse_crc_line;

// The line the kernel writes for `words`.
std::string crc_line(unsigned frame, const std::vector<uint32_t> &words)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%#10x", frame);
    std::string line = buf;
    for (uint32_t w : words) {
        std::snprintf(buf, sizeof(buf), " 0x%08x", w);
        line += buf;
    }
    return line + "\n";
}

TEST(CrcLine, WordsInOrderUpToTheLineEnd)
{
    const std::vector<uint32_t> six = {0x11111111, 0x22222222, 0xdeadbeef, 0, 0xFFFFFFFF, 7};
    uint32_t words[10] = {};
    ASSERT_EQ(parse_crc_line(crc_line(0x1c, six).c_str(), words, 10), 6);
    for (size_t i = 0; i < six.size(); i++)
        EXPECT_EQ(words[i], six[i]) << i;

    // A full line: ten words, 120 characters before the line end.
    std::vector<uint32_t> ten;
    for (uint32_t i = 0; i < 10; i++)
        ten.push_back(0xA0000000u + i);
    const std::string full = crc_line(0x12345678, ten);
    ASSERT_EQ(full.size(), 121u);
    ASSERT_EQ(parse_crc_line(full.c_str(), words, 10), 10);
    EXPECT_EQ(words[9], 0xA0000009u);
    // No room for more than the caller's capacity.
    EXPECT_EQ(parse_crc_line(full.c_str(), words, 3), 3);
    // A frame field alone has no words; without a line end the text end stops it.
    EXPECT_EQ(parse_crc_line(crc_line(0, {}).c_str(), words, 10), 0);
    std::string bare = crc_line(1, {5, 6});
    bare.pop_back();
    EXPECT_EQ(parse_crc_line(bare.c_str(), words, 10), 2);
}

TEST(CrcLine, MalformedFieldsAreRefused)
{
    uint32_t words[10] = {};
    for (const char *line : {"short", "      0x1c 0x1234567\n", "      0x1c 0x1234567g\n",
                             "      0x1c x012345678\n", "      0x1c 0x12345678 0x1\n"})
        EXPECT_EQ(parse_crc_line(line, words, 10), -1) << line;
}

} // namespace
