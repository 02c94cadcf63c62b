// The AFBC superblock header of the page-fault test and the kernel-log lines
// that report the decoder's faults.
#pragma once

#include <cstddef>
#include <cstdint>

// 16 bytes, little-endian: the body's byte offset from the start of the header
// buffer, then sixteen 6-bit sub-block sizes in four groups of three bytes.
struct afbc_blockhdr {
    uint32_t body_base_ptr;
    uint8_t packed_sizes[12];
};
static_assert(sizeof(afbc_blockhdr) == 16);

// Writes the header (each size taken modulo 64); returns the sum of the sizes, the
// body's length in bytes.
size_t generate_afbc_blockhdr(uint32_t body_base_ptr, const uint8_t sizes[16], afbc_blockhdr *hdr);

// True when a kernel-log line reports a page fault or decoder error of the display.
struct zelvandp_kernel_test_fixture;
bool check_for_fault(zelvandp_kernel_test_fixture *fixture, const char *line);
