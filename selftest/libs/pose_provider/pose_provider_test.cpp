// The hard-coded pose provider and the posting thread, against a shared-memory buffer
// read concurrently the way the display reads it.
#include "zelvandp_pose_provider.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr size_t BUFFER_BYTES = 16 + 32 * 10;

zelvandp_sensor_data record(uint32_t ms, float x, zelvandp_quaternion q = {0, 0, 0, 1})
{
    return {ms, {x, -x, 2 * x}, q};
}

struct Ring {
    int fd = -1;
    unsigned char *map = nullptr;

    Ring()
    {
        fd = memfd_create("sensor", 0);
        EXPECT_EQ(ftruncate(fd, BUFFER_BYTES), 0);
        map = static_cast<unsigned char *>(
            mmap(nullptr, BUFFER_BYTES, PROT_READ, MAP_SHARED, fd, 0));
    }
    ~Ring()
    {
        munmap(map, BUFFER_BYTES);
        close(fd);
    }
    uint32_t index() const
    {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(map))
            .load(std::memory_order_acquire);
    }
    zelvandp_sensor_data slot(uint32_t i) const
    {
        zelvandp_sensor_data d;
        memcpy(&d, map + 16 + 32 * i, sizeof(d));
        return d;
    }
};

// A posting thread over `records` into `ring`, stopped and joined on destruction.
struct Poster {
    vesk_sensor_data sensor = {};
    pthread_t thread{};
    bool started = false;

    Poster(const std::vector<zelvandp_sensor_data> &records, int fd)
    {
        sensor.prvi = zelvandp_create_pose_provider_hardcode();
        zelvandp_pose_data_set set = {const_cast<zelvandp_sensor_data *>(records.data()),
                                      static_cast<int>(records.size())};
        EXPECT_EQ(sensor.prvi->pose_init(sensor.prvi, &set), 0);
        sensor.sensor_buf_info = {fd, 16, 32, 10, 0, 0};
        started = pthread_create(&thread, nullptr, vesk_thread_post_sensor, &sensor) == 0;
    }
    Clock::duration stop()
    {
        const auto t0 = Clock::now();
        sensor.stop.store(true);
        if (started)
            pthread_join(thread, nullptr);
        started = false;
        return Clock::now() - t0;
    }
    ~Poster()
    {
        stop();
        sensor.prvi->pose_exit(&sensor.prvi);
    }
};

} // namespace

TEST(PoseProvider, ReplaysItsOwnCopyInOrderAndWraps)
{
    std::vector<zelvandp_sensor_data> records = {record(0, 1), record(0, 2)};
    zelvandp_pose_provider *p = zelvandp_create_pose_provider_hardcode();
    ASSERT_NE(p, nullptr);
    zelvandp_pose_data_set set = {records.data(), 2};
    ASSERT_EQ(p->pose_init(p, &set), 0);
    records[0].pos.x = 99; // the provider keeps a copy
    float v[7];
    const float expected[] = {1, 2, 1, 2, 1};
    for (float x : expected) {
        ASSERT_EQ(p->pose_get(p, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 0);
        EXPECT_EQ(v[0], x);
        EXPECT_EQ(v[1], -x);
        EXPECT_EQ(v[6], 1.0f);
    }
    auto pose_exit = p->pose_exit;
    pose_exit(&p);
    EXPECT_EQ(p, nullptr);
    pose_exit(&p); // harmless on a released provider
}

TEST(PoseProvider, RefusesEmptyListsAndOverlongRecords)
{
    zelvandp_pose_provider *p = zelvandp_create_pose_provider_hardcode();
    zelvandp_sensor_data long_record = record(ZELVANDP_POSE_MAX_DURATION_MS + 1, 1);
    zelvandp_pose_data_set empty = {&long_record, 0}, too_long = {&long_record, 1};
    EXPECT_EQ(p->pose_init(p, nullptr), -1);
    EXPECT_EQ(p->pose_init(p, &empty), -1);
    EXPECT_EQ(p->pose_init(p, &too_long), -1);
    float v[7];
    EXPECT_EQ(p->pose_get(p, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), -1);
    p->pose_exit(&p);
}

TEST(PoseProvider, StartSkipsANonUnitQuaternionAndGivesUpAfterOneRound)
{
    const zelvandp_sensor_data unit_first[] = {record(0, 1)};
    auto t0 = Clock::now();
    zelvandp_pose_provider *p = zelvandp_pose_provider_start(unit_first, 1);
    EXPECT_NE(p, nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    if (p)
        p->pose_exit(&p);

    // A quaternion of norm 0.97 is not unit; the start tries the next record 3 s later.
    const zelvandp_sensor_data skip_one[] = {record(0, 1, {0, 0, 0, 0.985f}), record(0, 2)};
    t0 = Clock::now();
    p = zelvandp_pose_provider_start(skip_one, 2);
    EXPECT_NE(p, nullptr);
    EXPECT_GE(Clock::now() - t0, std::chrono::seconds(3));
    if (p)
        p->pose_exit(&p);

    const zelvandp_sensor_data none_unit[] = {record(0, 1, {0, 0, 0, 0})};
    EXPECT_EQ(zelvandp_pose_provider_start(none_unit, 1), nullptr);
}

// Slots 0..9 in order, wrapping to 0, each holding the records of the list in turn.
// A busy machine may let the reader miss a post; the index step tells how many.
TEST(PosePosting, FillsTheRingInOrderAndWraps)
{
    Ring ring;
    // 23 ms a post: a reader would have to sleep through ten of them to lose count.
    const std::vector<zelvandp_sensor_data> records = {record(20, 1), record(20, 2), record(20, 3)};
    Poster poster(records, ring.fd);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Posts counted from the first one seen, whichever slot and record that was.
    uint32_t last = 0, seq = 0, observed = 0, wraps = 0, first_record = 0;
    while (seq < 25 && Clock::now() < deadline) {
        const uint32_t i = ring.index();
        const zelvandp_sensor_data d = ring.slot(i);
        if (d.pos.x == 0 || (observed > 0 && i == last) || ring.index() != i)
            continue;
        ASSERT_LT(i, 10u);
        if (observed == 0) {
            first_record = static_cast<uint32_t>(d.pos.x) - 1;
        } else {
            seq += (i + 10 - last) % 10;
            wraps += i < last;
        }
        EXPECT_EQ(d.pos.x, records[(first_record + seq) % 3].pos.x) << "post " << seq;
        EXPECT_EQ(d.pos.y, -d.pos.x);
        EXPECT_EQ(d.quat.w, 1.0f);
        last = i;
        observed++;
    }
    poster.stop();
    EXPECT_GE(seq, 25u);
    EXPECT_GE(wraps, 2u);
    EXPECT_GE(observed, 3u); // a loaded machine may show the reader only a few
}

// Sampled while the thread runs: the published slot is written and is the newest
// (its post time is not older than the slot before it).
TEST(PosePosting, TheIndexNeverNamesAnUnwrittenOrStaleSlot)
{
    Ring ring;
    Poster poster({record(2, 1), record(2, 2), record(2, 3), record(2, 4)}, ring.fd);
    const auto end = Clock::now() + std::chrono::milliseconds(300);
    int checks = 0;
    while (Clock::now() < end) {
        const uint32_t i = ring.index();
        const zelvandp_sensor_data now = ring.slot(i);
        if (now.pos.x == 0) {
            ASSERT_EQ(i, 0u) << "slot " << i << " published before it was written";
            continue; // nothing posted yet
        }
        const zelvandp_sensor_data before = ring.slot((i + 9) % 10);
        if (ring.index() != i)
            continue; // a newer post meanwhile: the pair may not be consistent
        if (before.pos.x != 0) {
            ASSERT_GE(now.timestamp, before.timestamp) << "slot " << i << " is stale";
            checks++;
        }
    }
    poster.stop();
    EXPECT_GT(checks, 100);
}

TEST(PosePosting, StopsWithinThePoseUnderWayPlusItsPause)
{
    Ring ring;
    Poster poster({record(200, 1)}, ring.fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(poster.stop(), std::chrono::milliseconds(200 + 3 + 100));
}

TEST(PosePosting, AnUnmappableBufferEndsTheThread)
{
    Poster poster({record(0, 1)}, -1);
    EXPECT_LT(poster.stop(), std::chrono::milliseconds(100));
}
