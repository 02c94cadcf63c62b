/*
 * Builds one packed superblock header and recognises fault lines in the kernel log, without
 * keeping any state.
 */
#include "afbc_blockhdr.h"

#include <cstring>

size_t generate_afbc_blockhdr(uint32_t body_base_ptr, const uint8_t sizes[16], afbc_blockhdr *hdr)
{
    hdr->body_base_ptr = body_base_ptr;
    size_t total = 0;
    for (int g = 0; g < 4; ++g) {
        uint32_t packed = 0;
        for (int j = 0; j < 4; ++j) {
            // Reducing the size before both uses keeps the returned total equal to what the header
            // encodes; 64 counts as 0.
            const uint32_t size = sizes[4 * g + j] % 64u;
            packed |= size << (6 * j);
            total += size;
        }
        for (int k = 0; k < 3; ++k)
            hdr->packed_sizes[3 * g + k] = static_cast<uint8_t>(packed >> (8 * k));
    }
    return total;
}

bool check_for_fault(zelvandp_kernel_test_fixture *, const char *line)
{
    return strstr(line, "[drm:mirvek_print_events [mirvek]]") != nullptr &&
           strstr(line, "ACE0") != nullptr;
}
