// The crop side sets of the source-crop tests: 1 top, 2 left, 4 bottom, 8 right.
#pragma once

#include <cstddef>
#include <cstdint>

// The next side set after `crop_sides`; 0 ends the sequence. From 1: 1, 2, 4, 8
// (single sides) or 1 to 15 (combined).
uint8_t get_next_side(uint8_t crop_sides, bool combine_sides);

// "TOP | ", "LEFT | ", "BOTTOM | ", "RIGHT | " for the sides in the set, in that
// order, cut to `maxlen` bytes with the terminator.
void get_crop_string(char *buffer, size_t maxlen, uint8_t crop_sides);

// Where a span [rect_start, rect_start + rect_len) of the uncropped picture lies
// after `crop_start` pixels were cut off before it, in a cropped picture `total`
// pixels long: its start and its length, 0 when nothing of it is left. A crop
// deeper than the span's start also shortens it.
void crop_expected_span(uint32_t rect_start, uint32_t rect_len, uint32_t crop_start,
                        uint32_t total, uint32_t *start, uint32_t *len);
