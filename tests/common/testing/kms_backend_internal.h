// Shared by the sources of the KMS fixture and the kernel test backend.
#pragma once

#include <cstdint>

#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"

// The wait state of one CRTC: `drm_fd` is its device's descriptor.
kms_vblank_waiter *kms_vblank_waiter_create(int drm_fd);
void kms_vblank_waiter_destroy(kms_vblank_waiter *waiter);
// Destroys the overlay's XR blobs (each stored id once) and resets their ids.
void kms_overlay_cleanup_viewport_blobs(int fd, kms_overlay *ovl);
// Stops the fixture's event monitor and removes its listener.
void kms_fixture_stop_events(kms_fixture *fix);
// True when the CRTC has a CRC directory; switches its automatic CRC source on.
bool kms_fixture_crc_supported(kms_fixture *fix);

// The operations of the table that live beside the waits.
int kms_backend_wait_vsync(zelvandp_kernel_test_backend *be, unsigned n, int timeout_ms);
int kms_backend_wait_fence(zelvandp_kernel_test_backend *be, int fence, int timeout_ms);
int kms_backend_wait_for_writeback(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                                   int timeout_ms);
int kms_backend_device_alloc(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer);
void kms_backend_device_free(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer);
int kms_backend_set_event_listener(zelvandp_kernel_test_backend *be, zelvandp_event_cb cb,
                                   void *context);
int kms_backend_event_control(zelvandp_kernel_test_backend *be, uint32_t event_type, bool enable);
int kms_backend_get_crc(zelvandp_kernel_test_backend *be, int fence, uint64_t *values,
                        uint32_t *n);

namespace zelvandp::test_common::detail
{
// The CRC words of one line of a CRC "data" file (a 10-character frame field, then
// " 0x%08x" per word): the count (at most `capacity`), or -1 for a malformed line.
int parse_crc_line(const char *line, uint32_t *words, int capacity);
} // namespace zelvandp::test_common::detail
