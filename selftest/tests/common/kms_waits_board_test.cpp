// The kernel test backend's waits, dumb buffers, event listener and CRC readout on the
// default board (facts in kms_board_helpers.h), its display on in 1920x1080@60.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <drm_fourcc.h>
#include <xf86drm.h>

#include "kms_board_helpers.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_scene.h"
#include "zelvandp_scene_alloc.h"
#include "zelvandp_sw_sync.h"
#include "zelvandp_test_common_busid.h"

// Set by a test: the next event request of a vblank wait is made this late, as a
// thread that lost the processor between its two requests would make it.
std::atomic<int> g_late_event_request_ms{0};
// The sequence of the latest absolute event request.
std::atomic<long> g_event_target{-1};

extern "C" int __real_drmWaitVBlank(int fd, drmVBlankPtr vbl);
extern "C" int __wrap_drmWaitVBlank(int fd, drmVBlankPtr vbl)
{
    if ((vbl->request.type & DRM_VBLANK_EVENT) && !(vbl->request.type & DRM_VBLANK_RELATIVE))
        g_event_target = static_cast<long>(vbl->request.sequence);
    if (vbl->request.type & DRM_VBLANK_EVENT)
        if (const int ms = g_late_event_request_ms.exchange(0))
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return __real_drmWaitVBlank(fd, vbl);
}

namespace
{

using namespace zdp_selftest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A software sync timeline of the test's own, closed with it.
class Timeline
{
  public:
    Timeline() : fd_(zelvandp_sw_sync_timeline_create()) {}
    ~Timeline()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fence(uint32_t value) { return zelvandp_sw_sync_fence_create(fd_, "kms-test", value); }
    void advance(uint32_t by) { EXPECT_EQ(zelvandp_sw_sync_timeline_inc(fd_, by), 0); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

class KmsWaits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_busid("dpu0");
        CaptureStdout();
        be.reset(zelvandp_kernel_test_backend_create("zelvandp0"));
        const std::string printed = GetCapturedStdout();
        ASSERT_NE(be, nullptr) << printed;
        fix = be->priv;
        drm_mode_modeinfo *modes = nullptr;
        ASSERT_EQ(be->get_modes(be.get(), &modes), 3);
        mode = modes[0];
        free(modes);
        ASSERT_EQ(be->set_mode(be.get(), &mode, false), 0);
    }

    // wait_vsync with what it printed.
    int wait_vsync(unsigned n, int timeout_ms, std::string &printed)
    {
        CaptureStdout();
        const int ret = be->wait_vsync(be.get(), n, timeout_ms);
        printed = GetCapturedStdout();
        return ret;
    }

    Backend be;
    kms_fixture *fix = nullptr;
    drm_mode_modeinfo mode{};
};

// The sequences of the "Got first event" and "Got target event" lines, and their
// times in microseconds.
std::vector<long> sequences(const std::string &printed, std::vector<long long> *times = nullptr)
{
    std::vector<long> seq;
    const std::regex line("Got (first|target) event +seq (-?[0-9]+) at +(-?[0-9]+) s ([-+][0-9]+) us");
    for (std::sregex_iterator i(printed.begin(), printed.end(), line), end; i != end; ++i) {
        seq.push_back(std::stol((*i)[2]));
        if (times)
            times->push_back(std::stoll((*i)[3]) * 1000000 + std::stoll((*i)[4]));
    }
    return seq;
}

TEST_F(KmsWaits, VblankWaitsCountFramesFromNow)
{
    std::string printed;
    EXPECT_EQ(wait_vsync(0, 1000, printed), 0);
    EXPECT_EQ(printed, ""); // nothing to wait for

    EXPECT_EQ(wait_vsync(1, 1000, printed), 0);
    EXPECT_EQ(sequences(printed).size(), 1u);

    const auto start = Clock::now();
    EXPECT_EQ(wait_vsync(3, 1000, printed), 0);
    const auto took = Clock::now() - start;
    std::vector<long long> times;
    const std::vector<long> seq = sequences(printed, &times);
    ASSERT_EQ(seq.size(), 2u) << printed;
    // The event asked for is the first vblank's plus two: three frames in all.
    EXPECT_EQ(g_event_target, seq[0] + 2);
    // The target, or a later vblank when this thread was held up past it.
    EXPECT_GE(seq[1], seq[0] + 2);
    // The board's timestamps: 1920x1080@60 (148.5 MHz, 2200 x 1125) ticks every 1/60 s.
    const double frames = double(seq[1] - seq[0]);
    EXPECT_NEAR(double(times[1] - times[0]), frames * 1e6 / 60.0, 100.0) << printed;
    // Three frames of 60 Hz from some point of a frame: at least two periods.
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, 1000ms);

    EXPECT_EQ(wait_vsync(5, -1, printed), 0); // no deadline
    EXPECT_GE(sequences(printed).back(), sequences(printed).front() + 4);
}

TEST_F(KmsWaits, ADeadlineEndsAWaitWithTheTimeOutResult)
{
    std::string printed;
    EXPECT_EQ(wait_vsync(10, 0, printed), -62);
    const auto start = Clock::now();
    EXPECT_EQ(wait_vsync(10, 50, printed), -62); // ends between two vblanks
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 45ms);
    EXPECT_LT(took, 1000ms);
    // The abandoned event arrives later and does not disturb the next wait.
    EXPECT_EQ(wait_vsync(2, 1000, printed), 0);
    const std::vector<long> seq = sequences(printed);
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_GE(seq[1], seq[0] + 1);
}

TEST_F(KmsWaits, ALateWaiterStillSucceedsPastItsTarget)
{
    g_late_event_request_ms = 60; // more than three frames late
    std::string printed;
    EXPECT_EQ(wait_vsync(2, 1000, printed), 0);
    const std::vector<long> seq = sequences(printed);
    ASSERT_EQ(seq.size(), 2u) << printed;
    EXPECT_GT(seq[1], seq[0] + 1);
}

TEST_F(KmsWaits, NoVblanksOnADisplayThatIsOff)
{
    ASSERT_EQ(be->set_dpms(be.get(), 3), 0);
    std::string printed;
    EXPECT_EQ(wait_vsync(2, 100, printed), -1);
    EXPECT_EQ(printed.rfind("drmWaitVBlank failed: ", 0), 0u) << printed;
}

TEST_F(KmsWaits, FencesSignalledOrNot)
{
    EXPECT_EQ(be->wait_fence(be.get(), -1, 1000), -1);
    Timeline timeline;
    ASSERT_GE(timeline.fd(), 0);
    const int fence = timeline.fence(1);
    ASSERT_GE(fence, 0);
    const auto start = Clock::now();
    EXPECT_EQ(be->wait_fence(be.get(), fence, 30), -1);
    EXPECT_GE(Clock::now() - start, 25ms);
    timeline.advance(1);
    EXPECT_EQ(be->wait_fence(be.get(), fence, 1000), 0);
    EXPECT_EQ(be->wait_fence(be.get(), fence, -1), 0);

    // Descriptor 0 is a fence like any other.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fence, 0), 0);
    const int on_zero = be->wait_fence(be.get(), 0, 100);
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    EXPECT_EQ(on_zero, 0);
    close(fence);
}

TEST_F(KmsWaits, WritebackIsTheOutputLayersReleaseFence)
{
    Timeline timeline;
    zelvandp_scene *scene = zelvandp_alloc_scene(1, true);
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(scene->output_layer, nullptr);
    scene->output_layer->release_fence = timeline.fence(1);
    ASSERT_GE(scene->output_layer->release_fence, 0);
    EXPECT_EQ(be->wait_for_writeback(be.get(), scene, 20), -1);
    timeline.advance(1);
    EXPECT_EQ(be->wait_for_writeback(be.get(), scene, 1000), 0);
    close(scene->output_layer->release_fence);
    zelvandp_destroy_scene(nullptr, scene, true);

    zelvandp_scene *plain = zelvandp_alloc_scene(1, false);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(be->wait_for_writeback(be.get(), plain, 1000), -1); // nothing written back
    zelvandp_destroy_scene(nullptr, plain, true);
    EXPECT_EQ(be->wait_for_writeback(be.get(), nullptr, 1000), -1);
}

TEST_F(KmsWaits, DumbBuffersAreExportedPlaneByPlane)
{
    ASSERT_NE(be->device_alloc, nullptr); // the board has dumb buffers
    EXPECT_EQ(be->device_alloc_exact, be->device_alloc);

    zelvandp_buffer nv12{};
    buffer_init(&nv12, 1920, 1080, DRM_FORMAT_NV12, 0);
    CaptureStdout();
    ASSERT_EQ(be->device_alloc(be.get(), &nv12), 0);
    const std::string printed = GetCapturedStdout();
    EXPECT_NE(printed.find("2 planes allocated\n"), std::string::npos) << printed;
    ASSERT_EQ(nv12.n_planes, 2u);
    // NV12: a byte of Y per pixel, then a two-byte CbCr pair per 2x2 pixels.
    EXPECT_EQ(nv12.planes[0].pitch, 1920u);
    EXPECT_EQ(nv12.planes[1].pitch, 1920u);
    EXPECT_GE(nv12.planes[0].size, 1920u * 1080);
    EXPECT_GE(nv12.planes[1].size, 1920u * 540);
    for (uint32_t i = 0; i < 2; i++) {
        const zelvandp_color_plane_t &p = nv12.planes[i];
        ASSERT_GE(p.fd, 0);
        EXPECT_EQ(p.offset, 0u);
        EXPECT_EQ(p.vaddr, nullptr);
        // Real memory behind the descriptor.
        void *map = mmap(nullptr, p.size, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        static_cast<uint8_t *>(map)[p.size - 1] = 0x5A;
        EXPECT_EQ(static_cast<uint8_t *>(map)[p.size - 1], 0x5A);
        munmap(map, p.size);
    }
    const int y_fd = nv12.planes[0].fd;
    be->device_free(be.get(), &nv12);
    EXPECT_EQ(nv12.planes[0].fd, -1);
    EXPECT_EQ(nv12.planes[1].fd, -1);
    EXPECT_EQ(fcntl(y_fd, F_GETFD), -1);

    // AFBC: one plane holding the whole compressed image.
    zelvandp_buffer afbc{};
    buffer_init(&afbc, 64, 64, DRM_FORMAT_ABGR8888, ZELVANDP_BUFFER_FLAG_AFBC);
    zelvandp_buffer reference = afbc;
    const size_t afbc_size = zelvandp_pixel_format_calculate_afbc_size(&reference);
    ASSERT_GT(afbc_size, 64u * 64 * 4);
    ASSERT_EQ(be->device_alloc(be.get(), &afbc), 0);
    EXPECT_EQ(afbc.n_planes, 1u);
    EXPECT_GE(afbc.planes[0].size, afbc_size);
    be->device_free(be.get(), &afbc);

    // A size the caller set decides the rows: 2560 bytes of 64 XR24 pixels a row.
    zelvandp_buffer sized{};
    buffer_init(&sized, 64, 64, DRM_FORMAT_XRGB8888, 0);
    sized.planes[0].size = 2560;
    ASSERT_EQ(be->device_alloc(be.get(), &sized), 0);
    EXPECT_EQ(sized.n_planes, 1u);
    EXPECT_EQ(sized.planes[0].size, 4096u); // ten rows, in whole pages (64 rows: 16384)
    be->device_free(be.get(), &sized);

    // A format without a size per pixel has no dumb-buffer layout.
    zelvandp_buffer yu08{};
    buffer_init(&yu08, 64, 64, DRM_FORMAT_YUV420_8BIT, 0);
    EXPECT_EQ(be->device_alloc(be.get(), &yu08), -22);
    EXPECT_EQ(yu08.n_planes, 0u);
}

TEST_F(KmsWaits, CrcPairsOfTheFrameOnScreen)
{
    ASSERT_NE(be->get_crc, nullptr);
    EXPECT_EQ(read_file("/sys/kernel/debug/dri/0/crtc-0/crc/control"), "auto\n");
    uint64_t values[4] = {};
    uint32_t n = 4;
    ASSERT_EQ(be->get_crc(be.get(), -1, values, &n), 0);
    EXPECT_EQ(n, 1u); // the board gives two words per frame
    // The first word the board wrote is the value's low half.
    unsigned words[2] = {};
    const std::string line = read_file("/sys/kernel/debug/dri/0/crtc-0/crc/data");
    ASSERT_EQ(std::sscanf(line.c_str(), "%*s 0x%x 0x%x", &words[0], &words[1]), 2) << line;
    ASSERT_NE(words[0], words[1]) << "the order would not show";
    EXPECT_EQ(values[0], uint64_t{words[1]} << 32 | words[0]) << line;
    // An all-black frame both times: the same CRC.
    uint64_t again[1] = {};
    uint32_t one = 1;
    ASSERT_EQ(be->get_crc(be.get(), -1, again, &one), 0);
    EXPECT_EQ(again[0], values[0]);

    uint32_t none = 0;
    CaptureStdout();
    EXPECT_EQ(be->get_crc(be.get(), -1, values, &none), -1);
    EXPECT_EQ(GetCapturedStdout(), "Please check the crc number..");

    Timeline timeline;
    const int fence = timeline.fence(1);
    n = 4;
    CaptureStdout();
    EXPECT_EQ(be->get_crc(be.get(), fence, values, &n), -1);
    EXPECT_EQ(GetCapturedStdout(), "Wait fence failed.");
    close(fence);
}

// Records what a listener receives, from the event thread.
struct Listener {
    std::mutex lock;
    std::vector<zelvandp_event_t> events;
    std::vector<int> displays;
    static void on_event(void *ctx, int display, zelvandp_event_t *event)
    {
        auto *self = static_cast<Listener *>(ctx);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back(*event);
        self->displays.push_back(display);
    }
    size_t count(zelvandp_event_type type)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto &e : events)
            n += e.event_type == type;
        return n;
    }
    // Waits up to a second for an event of `type`; false when none came.
    bool wait_for(zelvandp_event_type type, size_t at_least = 1)
    {
        for (int i = 0; i < 100; i++) {
            if (count(type) >= at_least)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(KmsWaits, ANullListenerStartsNothing)
{
    EXPECT_EQ(be->set_event_listener(be.get(), nullptr, nullptr), -1);
    EXPECT_EQ(fix->evt, nullptr);
}

TEST_F(KmsWaits, HotPlugsReachTheListener)
{
    Listener listener;
    ASSERT_EQ(be->set_event_listener(be.get(), Listener::on_event, &listener), 0);
    const std::string status = card_knobs + "connector/HDMI-A-1/status";
    write_knob(status, "disconnected");
    const bool unplugged = listener.wait_for(ZELVANDP_EVENT_HOTPLUG);
    write_knob(status, "connected");
    ASSERT_TRUE(unplugged);
    ASSERT_TRUE(listener.wait_for(ZELVANDP_EVENT_HOTPLUG, 2));
    // The listener goes with this function: it must hear nothing after.
    ASSERT_EQ(be->set_event_listener(be.get(), nullptr, nullptr), 0);
    std::lock_guard<std::mutex> guard(listener.lock);
    EXPECT_FALSE(listener.events[0].hotplug);
    EXPECT_TRUE(listener.events[1].hotplug);
    EXPECT_EQ(listener.displays[0], 0);
}

TEST_F(KmsWaits, VsyncEventsAndVblankWaitsShareTheDescriptor)
{
    Listener listener;
    ASSERT_EQ(be->set_event_listener(be.get(), Listener::on_event, &listener), 0);
    ASSERT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, true), 0);
    ASSERT_TRUE(listener.wait_for(ZELVANDP_EVENT_VSYNC, 3));
    // The event thread reads every event now: the wait's own must still reach it.
    for (int i = 0; i < 3; i++) {
        std::string printed;
        ASSERT_EQ(wait_vsync(3, 1000, printed), 0) << printed;
        const std::vector<long> seq = sequences(printed);
        ASSERT_EQ(seq.size(), 2u) << printed;
        EXPECT_GE(seq[1], seq[0] + 2);
    }
    EXPECT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, false), 0);

    // Removed, the listener hears nothing more, and its context may go.
    ASSERT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, true), 0);
    ASSERT_EQ(be->set_event_listener(be.get(), nullptr, nullptr), 0);
    const size_t heard = listener.count(ZELVANDP_EVENT_VSYNC);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(listener.count(ZELVANDP_EVENT_VSYNC), heard);
    EXPECT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, false), 0);

    // A second listener replaces it on the same monitor.
    Listener second;
    ASSERT_EQ(be->set_event_listener(be.get(), Listener::on_event, &second), 0);
    ASSERT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_TRUE(second.wait_for(ZELVANDP_EVENT_VSYNC, 2));
    EXPECT_EQ(listener.count(ZELVANDP_EVENT_VSYNC), heard);
    EXPECT_EQ(be->event_control(be.get(), ZELVANDP_EVENT_VSYNC, false), 0);
    ASSERT_EQ(be->set_event_listener(be.get(), nullptr, nullptr), 0);
}

} // namespace
