// The buffer allocator interface: every program gets image memory through it.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"

// Every operation takes the table itself first. Results: 0 or negative.
struct zelvandp_allocator {
    // Allocate memory for a buffer described by width, height, format and flags.
    int (*alloc)(const zelvandp_allocator *self, zelvandp_buffer *buff, uint32_t pitch_alignment);
    // Allocate the planes exactly as the buffer describes them (count, pitches, sizes).
    int (*alloc_exact)(const zelvandp_allocator *self, zelvandp_buffer *buff);
    // Unmap if mapped and release every plane.
    void (*free)(const zelvandp_allocator *self, zelvandp_buffer *buff);
    // Map every plane for CPU reading and writing.
    int (*mmap)(const zelvandp_allocator *self, zelvandp_buffer *buff);
    // End CPU access and unmap.
    void (*munmap)(const zelvandp_allocator *self, zelvandp_buffer *buff);
};
