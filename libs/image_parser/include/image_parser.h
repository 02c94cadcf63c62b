// Image files in and out of buffers: one entry that dispatches by file type and
// allocates through the allocator it is bound to.
#pragma once

#include "zelvandp_allocator.h"
#include "zelvandp_buffer.h"

// image_parser_type: a plain int.
enum {
    IMAGE_PARSER_TYPE_UNKNOWN = 0,
    IMAGE_PARSER_TYPE_TGA = 1,
    IMAGE_PARSER_TYPE_QPR = 2,
    IMAGE_PARSER_TYPE_AFBC = 3,
};
typedef int image_parser_type;

struct image_parser {
    const zelvandp_allocator *allocator; // borrowed
};

image_parser *image_parser_create(const zelvandp_allocator *allocator);
void image_parser_destroy(image_parser *iparser);

// On success `buff` is an allocated, unmapped buffer holding the image; on failure
// nothing stays allocated. The gamut and gamma bytes of `buff->data_space` survive.
// `req_format` 0 takes the file's own format.
int image_parser_read(image_parser *iparser, const char *path, int image_type, int req_format,
                      int req_pitch_alignment, zelvandp_buffer *buff);
// Creates or truncates `path` (never through a symbolic link) and writes the buffer.
int image_parser_write(image_parser *iparser, zelvandp_buffer *buff, const char *path,
                       int req_image_type);
// The first type whose writer takes the buffer (TGA, qpr, AFBC); 0 for none, -22 for null.
int image_parser_select_image_type(image_parser *iparser, zelvandp_buffer *buff);
void image_parser_free_buffer(image_parser *iparser, zelvandp_buffer *buff);

int image_parser_name_to_type(const char *name);
const char *image_parser_type_to_name(int type);
const char *image_parser_type_to_fext_name(int type);
