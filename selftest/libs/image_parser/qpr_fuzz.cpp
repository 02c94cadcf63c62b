/*
 * Runs each fuzzer input through image_fuzz::run as a QPR image.
 */
#include "image_fuzz.h"
#include "image_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz::run(IMAGE_PARSER_TYPE_QPR, {0}, data, size);
    return 0;
}
