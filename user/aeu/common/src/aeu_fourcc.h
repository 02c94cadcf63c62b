// Fourcc codes from their four-character texts, at compile time.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk_aeu
{

constexpr uint32_t fourcc(std::string_view s)
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

} // namespace vesk_aeu
