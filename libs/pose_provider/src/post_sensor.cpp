// The thread that posts poses into the sensor buffer's ring of records.
#include "zelvandp_pose_provider.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace
{

// Brackets CPU writes so the display sees them on non-coherent memory; a buffer that
// is not a dma-buf (or needs no synchronisation) refuses, which is harmless.
void sync_write(int fd, bool start)
{
    dma_buf_sync sync = {};
    sync.flags = DMA_BUF_SYNC_WRITE | (start ? DMA_BUF_SYNC_START : DMA_BUF_SYNC_END);
    ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

uint32_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

} // namespace

void *vesk_thread_post_sensor(void *data)
{
    auto *sensor = static_cast<vesk_sensor_data *>(data);
    const zelvandp_sensor_buffer_info &info = sensor->sensor_buf_info;
    if (info.element_num == 0 || info.element_size < sizeof(zelvandp_sensor_data) ||
        info.offset < sizeof(uint32_t)) {
        printf("Sensor buffer layout is not valid.\n");
        return nullptr;
    }
    const size_t length = info.offset + static_cast<size_t>(info.element_size) * info.element_num;
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, info.dma_fd, 0);
    if (map == MAP_FAILED) {
        printf("Map sensor buffer failed.");
        fflush(stdout);
        return nullptr;
    }
    auto *base = static_cast<unsigned char *>(map);
    uint32_t idx = 0;
    while (!sensor->stop.load(std::memory_order_acquire)) {
        idx %= info.element_num;
        zelvandp_sensor_data record = {};
        if (sensor->prvi->pose_get(sensor->prvi, &record.pos.x, &record.pos.y, &record.pos.z,
                                   &record.quat.x, &record.quat.y, &record.quat.z,
                                   &record.quat.w) != 0)
            break;
        printf("pos: %f, %f, %f     quat: %f, %f, %f, %f\n", record.pos.x, record.pos.y,
               record.pos.z, record.quat.x, record.quat.y, record.quat.z, record.quat.w);
        // When the pose was posted, so a reader can order the ring's records.
        record.timestamp = monotonic_ms();
        const size_t at = (info.offset + static_cast<size_t>(info.element_size) * idx) & ~size_t{3};
        sync_write(info.dma_fd, true);
        memcpy(base + at, &record, sizeof(record));
        // The record is complete before its index is visible.
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(base))
            .store(idx, std::memory_order_release);
        sync_write(info.dma_fd, false);
        idx++;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    munmap(map, length);
    return nullptr;
}
