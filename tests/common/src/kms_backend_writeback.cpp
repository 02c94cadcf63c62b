// Waiting for the writeback of a posted frame: its fence is the output layer's
// release fence, which the commit had the kernel write.
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_scene.h"

int kms_backend_wait_for_writeback(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                                   int timeout_ms)
{
    if (!scene || !scene->output_layer)
        return -1;
    return be->wait_fence(be, scene->output_layer->release_fence, timeout_ms);
}
