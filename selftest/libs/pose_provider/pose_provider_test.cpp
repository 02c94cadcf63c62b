// The hard-coded pose provider and the posting thread, against a shared-memory buffer
// read concurrently the way the display reads it.
#include "zelvandp_pose_provider.h"

#include <gtest/gtest.h>

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

// Slots 0..9 in order, wrapping to 0, each holding the records of the list in turn. Each
// look at the ring walks back from the published slot: every older slot holds the record
// before, posted earlier. That holds however long the reader was away; only the count of
// wraps seen grows more slowly on a busy machine.
TEST(PosePosting, FillsTheRingInOrderAndWraps)
{
    Ring ring;
    const std::vector<zelvandp_sensor_data> records = {record(2, 1), record(2, 2), record(2, 3)};
    const auto nth = [&](const zelvandp_sensor_data &d) { return static_cast<int>(d.pos.x) - 1; };
    Poster poster(records, ring.fd);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint32_t last = 0, looks = 0, wraps = 0, pairs = 0;
    while ((wraps < 2 || looks < 3) && Clock::now() < deadline) {
        const uint32_t i = ring.index();
        ASSERT_LT(i, 10u);
        zelvandp_sensor_data slots[10];
        for (uint32_t k = 0; k < 10; ++k)
            slots[k] = ring.slot(k);
        if (slots[i].pos.x == 0 || ring.index() != i)
            continue; // nothing posted yet, or a post meanwhile
        if (looks > 0)
            wraps += i < last;
        last = i;
        looks++;
        // The slot after the published one may be being written: left out.
        for (uint32_t k = 1; k < 9; ++k) {
            const zelvandp_sensor_data &newer = slots[(i + 11 - k) % 10],
                                       &older = slots[(i + 10 - k) % 10];
            if (older.pos.x == 0)
                break; // the first round has not come this far
            ASSERT_GE(nth(older), 0);
            ASSERT_LT(nth(older), 3);
            EXPECT_EQ(nth(newer), (nth(older) + 1) % 3) << "slot " << (i + 11 - k) % 10;
            EXPECT_LT(older.timestamp, newer.timestamp) << "slot " << (i + 10 - k) % 10;
            EXPECT_EQ(older.pos.y, -older.pos.x);
            EXPECT_EQ(older.quat.w, 1.0f);
            pairs++;
        }
    }
    poster.stop();
    EXPECT_GE(wraps, 2u);
    EXPECT_GE(looks, 3u);
    EXPECT_GT(pairs, 0u);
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

namespace
{

// A provider whose poses are numbered (pos.x = 1, 2, ...) and which, on its first call
// (on the posting thread, once the thread has mapped the buffer), sets a hardware
// watchpoint on the thread's index word. Right after each store of the index the
// thread traps, and the handler reads the slot the index names: it must already hold
// the newest pose.
struct WatchedRing {
    static inline std::atomic<unsigned char *> map{nullptr};
    static inline std::atomic<int> poses{0}, good{0}, bad{0};
    static inline std::atomic<int> perf_fd{-1};
    static inline std::atomic<bool> unavailable{false};
    static inline const unsigned char *reader_map = nullptr;

    static void on_trap(int, siginfo_t *, void *)
    {
        const unsigned char *m = map.load();
        uint32_t idx;
        memcpy(&idx, m, sizeof(idx));
        float x;
        memcpy(&x, m + 16 + 32 * (idx % 10) + 4, sizeof(x));
        (x == static_cast<float>(poses.load()) ? good : bad)++;
    }

    // The posting thread's own mapping of the ring: shared and writable.
    static unsigned char *writer_mapping()
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find("memfd:sensor") == std::string::npos ||
                line.find(" rw-s ") == std::string::npos)
                continue;
            std::istringstream in(line);
            unsigned long start = 0;
            in >> std::hex >> start;
            if (reinterpret_cast<const unsigned char *>(start) != reader_map)
                return reinterpret_cast<unsigned char *>(start);
        }
        return nullptr;
    }

    static void watch_this_thread()
    {
        unsigned char *m = writer_mapping();
        perf_event_attr a = {};
        a.type = PERF_TYPE_BREAKPOINT;
        a.size = sizeof(a);
        a.bp_type = HW_BREAKPOINT_W;
        a.bp_addr = reinterpret_cast<uintptr_t>(m);
        a.bp_len = HW_BREAKPOINT_LEN_4;
        a.sample_period = 1;
        a.sigtrap = 1;
        a.remove_on_exec = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        const int fd =
            m ? static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC))
              : -1;
        map = m;
        perf_fd = fd;
        unavailable = fd < 0;
    }

    static int get(zelvandp_pose_provider *, float *px, float *py, float *pz, float *qx, float *qy,
                   float *qz, float *qw)
    {
        if (poses.load() == 0)
            watch_this_thread();
        *px = static_cast<float>(++poses);
        *py = *pz = *qx = *qy = *qz = 0;
        *qw = 1;
        return 0;
    }
};

} // namespace

TEST(PosePosting, TheIndexIsStoredOnlyAfterItsRecord)
{
    Ring ring;
    WatchedRing::reader_map = ring.map;
    struct sigaction trap = {}, old = {};
    trap.sa_sigaction = WatchedRing::on_trap;
    trap.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGTRAP, &trap, &old), 0);
    zelvandp_pose_provider provider = {};
    provider.pose_get = WatchedRing::get;
    vesk_sensor_data sensor = {};
    sensor.prvi = &provider;
    sensor.sensor_buf_info = {ring.fd, 16, 32, 10, 0, 0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, vesk_thread_post_sensor, &sensor), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (WatchedRing::good + WatchedRing::bad < 30 && !WatchedRing::unavailable &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sensor.stop.store(true);
    pthread_join(thread, nullptr);
    if (WatchedRing::perf_fd >= 0)
        close(WatchedRing::perf_fd);
    sigaction(SIGTRAP, &old, nullptr);
    if (WatchedRing::unavailable)
        GTEST_SKIP() << "no hardware watchpoint for this process";
    EXPECT_GE(WatchedRing::good.load(), 30);
    EXPECT_EQ(WatchedRing::bad.load(), 0) << "an index named a slot not yet holding its pose";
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
