/*
 * Moves bytes between files and memory in small pieces and measures files, for the image readers
 * and writers.
 */
#include "image_io.h"

#include <algorithm>

namespace image_io
{

namespace
{
constexpr size_t CHUNK = 1024;
}

bool read_chunks(FILE *file, uint8_t *dst, size_t len)
{
    while (len > 0) {
        // A short read still counts as progress; a result of 0, at end of file or on error, ends
        // the loop early.
        const size_t n = std::fread(dst, 1, std::min(len, CHUNK), file);
        if (n == 0)
            return false;
        dst += n;
        len -= n;
    }
    return true;
}

bool write_chunks(FILE *file, const uint8_t *src, size_t len)
{
    while (len > 0) {
        const size_t n = std::fwrite(src, 1, std::min(len, CHUNK), file);
        if (n == 0)
            return false;
        src += n;
        len -= n;
    }
    return true;
}

long file_length(FILE *file)
{
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long len = std::ftell(file);
    // Puts the position back, so that measuring does not disturb the caller's reading.
    std::fseek(file, here, SEEK_SET);
    return len;
}

} // namespace image_io
