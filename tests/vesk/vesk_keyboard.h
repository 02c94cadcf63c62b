// Keyboard control of a run: key presses from an evdev device stop the run, pick the
// scene and switch the XR displays' lens-distortion correction and clamp.
#pragma once

#include <pthread.h>

#include "event_monitor.h"
#include "zelvandp_scene.h"

// Owned by the frame loop; the fields below `fd` change on the monitor's thread, under
// `mutex`, and only exist after a successful keyboard_control_init.
struct keyboard_request {
    int fd; // -1 without a keyboard
    bool en_ldc;
    bool en_cac;
    bool en_clamp;
    bool en_quad;
    bool reset_pose;
    int scene_idx;
    bool exit;
    event_monitor *monitor;
    pthread_mutex_t mutex;
    pthread_cond_t cond; // on the monotonic clock
    unsigned int n_keys; // keys handled so far: what a wait waits for
};

// Opens `path` and starts watching it; on failure `req->fd` is -1.
void keyboard_control_init(const char *path, keyboard_request *req);
// The monitor's handler for the device (`data` is the request).
void update_key_ctrl_info(int fd, void *data);
void keyboard_copy_display_info(const zelvandp_display_info *src, zelvandp_display_info *dst);
// Applies the switches to `info`; 0.
int keyboard_update_display_info(keyboard_request *req, zelvandp_display_info *info);
// Waits up to `sleep_sec` seconds for a key handled after the call began; the
// operator's exit request.
bool keyboard_wait_for_exit(keyboard_request *req, int sleep_sec);
// The operator's selection and exit request, read under the request's lock.
int keyboard_scene_idx(keyboard_request *req);
bool keyboard_exit_requested(keyboard_request *req);
// Stops watching and closes the device.
void keyboard_destroy(keyboard_request *req);
