// Head poses for XR scenes: a provider of poses and the thread that posts them into
// the sensor buffer the display reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelvandp_scene.h"

struct zelvandp_pose_data_set {
    zelvandp_sensor_data *data;
    int n_data;
};

struct zelvandp_pose_provider {
    int (*pose_init)(zelvandp_pose_provider *provider, zelvandp_pose_data_set *data_set);
    // Releases everything and clears *provider_ref; a null provider is ignored.
    void (*pose_exit)(zelvandp_pose_provider **provider_ref);
    // The next pose; may sleep for as long as the pose lasts.
    int (*pose_get)(zelvandp_pose_provider *provider, float *px, float *py, float *pz, float *qx,
                    float *qy, float *qz, float *qw);
    void *ctx;
};

// Replays a fixed list of records; each record's `timestamp` is how long it lasts (ms).
struct zelvandp_pose_provider_hardcode_ctx {
    zelvandp_pose_data_set data_set; // the provider's own copy
    int idx;                         // the next record
};

// The longest a record may last: it bounds how long stopping the posting thread takes.
#define ZELVANDP_POSE_MAX_DURATION_MS 1000

zelvandp_pose_provider *zelvandp_create_pose_provider_hardcode();

// Creates a hard-coded provider over a copy of `records` and takes poses until one has
// a unit quaternion (3 s between tries); none when no record of the list has one, or
// on failure. The caller keeps `records`.
zelvandp_pose_provider *zelvandp_pose_provider_start(const zelvandp_sensor_data *records,
                                                     int n_records);

// Layout of the sensor buffer the display reads.
#define VESK_SENSOR_OFFSET 16
#define VESK_SENSOR_ELEMENT_SIZE 32
#define VESK_SENSOR_ELEMENT_NUM 10

// The posting thread's argument: the provider (used by the thread alone once it runs),
// the sensor buffer and the flag that stops the thread.
struct vesk_sensor_data {
    zelvandp_pose_provider *prvi;
    zelvandp_sensor_buffer_info sensor_buf_info;
    std::atomic<bool> stop;
};

// Thread body (pthread start routine shape, argument a vesk_sensor_data): until `stop`
// is set, takes a pose, writes it into the next of the ring's records and then
// publishes that record's index at offset 0. Ends after the pose under way plus 3 ms.
void *vesk_thread_post_sensor(void *data);
