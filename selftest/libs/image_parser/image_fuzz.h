// The shared body of the image file fuzzers: the input is a file of one type,
// read through the parser into memfd buffers, written back and read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image_fuzz
{

// Reads the input as a file of `type` once per requested format. A buffer that
// reads must write and read back to the same geometry and bytes, and nothing may
// stay allocated; any breach aborts.
void run(int type, const std::vector<uint32_t> &req_formats, const uint8_t *data, size_t size);

} // namespace image_fuzz
