// The product's byte RLE for built-in images: a byte not followed by an equal one is a
// literal; two equal bytes and a count n stand for n copies of that byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace simafbc
{

std::vector<uint8_t> rle_pack(std::span<const uint8_t> in);
// Decodes until the input ends; false when it is malformed (a pair without a count).
bool rle_unpack(std::span<const uint8_t> in, std::vector<uint8_t> &out);

} // namespace simafbc
