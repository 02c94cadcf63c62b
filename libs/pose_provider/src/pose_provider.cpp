// The hard-coded pose provider and its start.
#include "zelvandp_pose_provider.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace
{

zelvandp_pose_provider_hardcode_ctx *ctx_of(zelvandp_pose_provider *provider)
{
    return provider ? static_cast<zelvandp_pose_provider_hardcode_ctx *>(provider->ctx) : nullptr;
}

// All checks and the allocation come before the old list is freed, so a refused call leaves the
// previous list and position in use.
int hardcode_pose_init(zelvandp_pose_provider *provider, zelvandp_pose_data_set *data_set)
{
    zelvandp_pose_provider_hardcode_ctx *ctx = ctx_of(provider);
    if (!ctx || !data_set || !data_set->data || data_set->n_data < 1)
        return -1;
    for (int i = 0; i < data_set->n_data; i++) {
        // One overlong record refuses the whole list: 1000 ms passes, 1001 ms does not.
        if (data_set->data[i].timestamp > ZELVANDP_POSE_MAX_DURATION_MS) {
            printf("sensor data %d lasts %u ms, longer than %d ms.\n", i,
                   data_set->data[i].timestamp, ZELVANDP_POSE_MAX_DURATION_MS);
            return -1;
        }
    }
    auto *copy = static_cast<zelvandp_sensor_data *>(
        calloc(static_cast<size_t>(data_set->n_data), sizeof(zelvandp_sensor_data)));
    if (!copy)
        return -1;
    memcpy(copy, data_set->data, sizeof(zelvandp_sensor_data) * data_set->n_data);
    // The context starts zeroed, so the first call frees null, which does nothing; a later call
    // replaces the earlier copy.
    free(ctx->data_set.data);
    ctx->data_set = {copy, data_set->n_data};
    ctx->idx = 0;
    return 0;
}

// Fills the outputs first and then sleeps for the record's duration, so the caller gets the pose
// only after that time has passed. The output pointers are not checked and must all be valid.
int hardcode_pose_get(zelvandp_pose_provider *provider, float *px, float *py, float *pz,
                      float *qx, float *qy, float *qz, float *qw)
{
    zelvandp_pose_provider_hardcode_ctx *ctx = ctx_of(provider);
    if (!ctx || ctx->data_set.n_data < 1)
        return -1;
    // The wrap happens on entry: with 3 records, the third call leaves `idx` at 3 and the fourth
    // starts again at record 0.
    if (ctx->idx >= ctx->data_set.n_data)
        ctx->idx = 0;
    const zelvandp_sensor_data &d = ctx->data_set.data[ctx->idx];
    *px = d.pos.x;
    *py = d.pos.y;
    *pz = d.pos.z;
    *qx = d.quat.x;
    *qy = d.quat.y;
    *qz = d.quat.z;
    *qw = d.quat.w;
    std::this_thread::sleep_for(std::chrono::milliseconds(d.timestamp));
    ctx->idx++;
    return 0;
}

// The record list goes before the context that holds its pointer. Clearing the caller's pointer
// makes a second call do nothing.
void hardcode_pose_exit(zelvandp_pose_provider **provider_ref)
{
    if (!provider_ref || !*provider_ref)
        return;
    zelvandp_pose_provider_hardcode_ctx *ctx = ctx_of(*provider_ref);
    if (ctx)
        free(ctx->data_set.data);
    free(ctx);
    free(*provider_ref);
    *provider_ref = nullptr;
}

bool is_unit(float qx, float qy, float qz, float qw)
{
    // This is the squared length, so no root is needed: the limits allow lengths of about 0.99 to
    // 1.01. An all-zero quaternion gives 0 and fails.
    const float n = qx * qx + qy * qy + qz * qz + qw * qw;
    return n > 0.98f && n < 1.02f;
}

} // namespace

zelvandp_pose_provider *zelvandp_create_pose_provider_hardcode()
{
    auto *provider = static_cast<zelvandp_pose_provider *>(calloc(1, sizeof(zelvandp_pose_provider)));
    if (!provider) {
        fprintf(stderr, "Can't alloc buffer for hardcode pose provider\n");
        return nullptr;
    }
    // Zeroed memory matters here: with `n_data` at 0, taking a pose before init returns -1, and
    // exit frees a null list.
    provider->ctx = calloc(1, sizeof(zelvandp_pose_provider_hardcode_ctx));
    if (!provider->ctx) {
        fprintf(stderr, "Can't alloc buffer for hardcode pose provider ctx\n");
        free(provider);
        return nullptr;
    }
    provider->pose_init = hardcode_pose_init;
    provider->pose_get = hardcode_pose_get;
    provider->pose_exit = hardcode_pose_exit;
    return provider;
}

// Blocks the caller for each tried record's duration plus the pauses. The accepted pose is used
// up: if record 1 is the first with a unit quaternion, the provider returns with `idx` at 2.
zelvandp_pose_provider *zelvandp_pose_provider_start(const zelvandp_sensor_data *records,
                                                     int n_records)
{
    zelvandp_pose_provider *provider = zelvandp_create_pose_provider_hardcode();
    if (!provider)
        return nullptr;
    // The cast only fits the struct's type; init reads the records and copies them.
    zelvandp_pose_data_set set = {const_cast<zelvandp_sensor_data *>(records), n_records};
    if (provider->pose_init(provider, &set) != 0) {
        provider->pose_exit(&provider);
        return nullptr;
    }
    // One round of the list: a list without a unit quaternion would never start.
    for (int tries = 0; tries < n_records; tries++) {
        float px, py, pz, qx, qy, qz, qw;
        if (provider->pose_get(provider, &px, &py, &pz, &qx, &qy, &qz, &qw) != 0)
            break;
        if (is_unit(qx, qy, qz, qw)) {
            printf("Pose provider start working.\n");
            return provider;
        }
        printf("waiting for valid data from pose provider...\n");
        if (tries + 1 < n_records)
            std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    printf("No sensor data with a unit quaternion, the pose provider does not start.\n");
    provider->pose_exit(&provider);
    return nullptr;
}
