// Built while the common test library has no vignette drawing: vignette layers are
// refused with a message instead of being posted undrawn.
#include "vesk_config_elements.h"

#include <cstdio>

int vesk_config_get_vignette(const zelvandp_allocator *, const xmlNode *, zelvandp_buffer *)
{
    printf("vignette layers are not available in this build.\n");
    return -1;
}
