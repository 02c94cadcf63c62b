// KMS events without a device: the uevent parser fed through a socketpair, the vblank
// request encoding and the timestamps the handlers report. The DRM vblank call and the
// device's hot-plug entry are replaced at link time by recorders.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zelvandp_kms_events.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct VblankCall {
    int fd;
    uint32_t type;
    uint32_t sequence;
    unsigned long signal;
};

struct Recorded {
    std::vector<VblankCall> vblanks;
    std::vector<zelvandp_kms_dev *> hotplugs;
    std::vector<bool> hotplug_forced;
    int vblank_result = 0; // what the next requests return
    int vblank_errno = 0;
    std::vector<std::string> order; // "vblank" and "callback", as they happened
} rec;

} // namespace

extern "C" int __wrap_drmWaitVBlank(int fd, drmVBlankPtr vbl)
{
    rec.vblanks.push_back(
        {fd, static_cast<uint32_t>(vbl->request.type), vbl->request.sequence, vbl->request.signal});
    rec.order.push_back("vblank");
    errno = rec.vblank_errno;
    return rec.vblank_result;
}

// The mangled name of zelvandp_dev_handle_hotplug(zelvandp_kms_dev*, bool).
void wrap_dev_handle_hotplug(zelvandp_kms_dev *dev, bool force) __asm__(
    "__wrap__Z27zelvandp_dev_handle_hotplugP16zelvandp_kms_devb");
void wrap_dev_handle_hotplug(zelvandp_kms_dev *dev, bool force)
{
    rec.hotplugs.push_back(dev);
    rec.hotplug_forced.push_back(force);
}

namespace
{

class KmsEvents : public ::testing::Test
{
  protected:
    void SetUp() override { rec = Recorded{}; }

    // A device record with just what the event path reads.
    static std::unique_ptr<zelvandp_kms_dev> device(uint32_t minor, int fd = 42)
    {
        auto dev = std::make_unique<zelvandp_kms_dev>();
        dev->minor = minor;
        dev->fd = fd;
        return dev;
    }
};

// Uevent datagrams: NUL-separated strings.
std::string uevent(std::initializer_list<const char *> entries)
{
    std::string msg;
    for (const char *e : entries) {
        msg += e;
        msg.push_back('\0');
    }
    return msg;
}

class UeventParser : public KmsEvents
{
  protected:
    void SetUp() override
    {
        KmsEvents::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        rd = sv[0], wr = sv[1];
        // A larger send buffer keeps several 2 KiB datagrams queued.
        const int size = 1 << 16;
        setsockopt(wr, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        kms.n_devs = 2;
        kms.devs[0] = card0.get();
        kms.devs[1] = card1.get();
        kms.uevent_fd = rd;
    }
    void TearDown() override
    {
        close(rd);
        close(wr);
    }
    void send(const std::string &msg) const
    {
        ASSERT_EQ(::send(wr, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    }
    // The datagrams waiting in the socket after the handler ran.
    int pending() const
    {
        char buf[4096];
        int n = 0;
        while (recv(rd, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
            n++;
        return n;
    }

    std::unique_ptr<zelvandp_kms_dev> card0 = device(0);
    std::unique_ptr<zelvandp_kms_dev> card1 = device(1);
    zelvandp_kms_event_monitor kms{};
    int rd = -1, wr = -1;
};

TEST_F(UeventParser, OneMessageReachesTheNamedCardWhateverTheOrder)
{
    struct Case {
        const char *what;
        std::string msg;
        std::vector<int> cards; // indexes into kms.devs that re-read their outputs
    };
    const Case cases[] = {
        {"hotplug first",
         uevent({"change@/devices/platform/dp/drm/card0", "ACTION=change", "HOTPLUG=1",
                 "DEVNAME=dri/card0", "SUBSYSTEM=drm"}),
         {0}},
        {"devname first",
         uevent({"ACTION=change", "DEVNAME=dri/card1", "MAJOR=226", "HOTPLUG=1"}),
         {1}},
        {"another card", uevent({"ACTION=change", "HOTPLUG=1", "DEVNAME=dri/card2"}), {}},
        {"card10 is not card1", uevent({"HOTPLUG=1", "DEVNAME=dri/card10"}), {}},
        {"renderD node", uevent({"HOTPLUG=1", "DEVNAME=dri/renderD128"}), {}},
        {"hotplug without devname", uevent({"ACTION=change", "HOTPLUG=1", "SUBSYSTEM=drm"}), {}},
        {"devname without hotplug", uevent({"ACTION=add", "DEVNAME=dri/card0"}), {}},
        {"hotplug not 1", uevent({"HOTPLUG=0", "DEVNAME=dri/card0"}), {}},
        {"two announcements",
         uevent({"HOTPLUG=1", "DEVNAME=dri/card0", "HOTPLUG=1", "DEVNAME=dri/card1"}),
         {0, 1}},
        {"marks are used once",
         uevent({"DEVNAME=dri/card0", "HOTPLUG=1", "DEVNAME=dri/card0"}),
         {0}},
    };
    for (const Case &c : cases) {
        rec = Recorded{};
        send(c.msg);
        zelvandp_on_uevent(rd, &kms);
        std::vector<zelvandp_kms_dev *> want;
        for (int i : c.cards)
            want.push_back(kms.devs[i]);
        EXPECT_EQ(rec.hotplugs, want) << c.what;
        for (bool forced : rec.hotplug_forced)
            EXPECT_FALSE(forced) << c.what;
        EXPECT_EQ(pending(), 0) << c.what;
    }
}

TEST_F(UeventParser, MarksDoNotCarryOverToTheNextDatagram)
{
    // A full first datagram makes the handler read the second in the same call.
    std::string first = uevent({"HOTPLUG=1", "DEVNAME=dri/card5"});
    first.resize(2048, 'x');
    send(first);
    send(uevent({"ACTION=add", "DEVNAME=dri/card0"}));
    zelvandp_on_uevent(rd, &kms);
    EXPECT_TRUE(rec.hotplugs.empty());
    EXPECT_EQ(pending(), 0);
}

TEST_F(UeventParser, AFullDatagramIsFollowedByTheNextOne)
{
    std::string full = uevent({"HOTPLUG=1", "DEVNAME=dri/card0"});
    full.resize(2048, 'p');
    send(full);
    send(uevent({"DEVNAME=dri/card1", "HOTPLUG=1"}));
    send(uevent({"HOTPLUG=1", "DEVNAME=dri/card0"}));
    zelvandp_on_uevent(rd, &kms);
    // The second message was short: the third waits for the next wake-up.
    EXPECT_EQ(rec.hotplugs, (std::vector<zelvandp_kms_dev *>{card0.get(), card1.get()}));
    zelvandp_on_uevent(rd, &kms);
    EXPECT_EQ(rec.hotplugs.size(), 3u);
    EXPECT_EQ(rec.hotplugs.back(), card0.get());
}

TEST_F(UeventParser, ALongMessageIsReadUpTo2048Bytes)
{
    // Marks past byte 2048 are cut off with the rest of the datagram.
    std::string msg = uevent({"HOTPLUG=1"});
    msg.append(3000, 'q');
    msg.push_back('\0');
    msg += uevent({"DEVNAME=dri/card0"});
    send(msg);
    zelvandp_on_uevent(rd, &kms);
    EXPECT_TRUE(rec.hotplugs.empty());
    // An unterminated last string inside the cut is still read safely.
    std::string cut = uevent({"DEVNAME=dri/card1", "HOTPLUG=1"});
    cut.append(2100, 'r');
    send(cut);
    zelvandp_on_uevent(rd, &kms);
    EXPECT_EQ(rec.hotplugs, (std::vector<zelvandp_kms_dev *>{card1.get()}));
}

TEST_F(UeventParser, AnEmptySocketCallsNothing)
{
    zelvandp_on_uevent(rd, &kms);
    EXPECT_TRUE(rec.hotplugs.empty());
}

TEST_F(KmsEvents, VblankRequestNamesTheCrtcInTheHighCrtcField)
{
    auto dev = device(0, 7);
    struct Case {
        uint32_t idx;
        uint32_t type;
    };
    // relative 0x1 | event 0x4000000 | index << 1
    const Case cases[] = {{0, 0x4000001}, {1, 0x4000003}, {2, 0x4000005}, {5, 0x400000B}};
    for (const Case &c : cases) {
        zelvandp_crtc crtc{};
        crtc.dev = dev.get();
        crtc.idx = c.idx;
        rec.vblanks.clear();
        EXPECT_EQ(zelvandp_crtc_request_vsync(&crtc), 0);
        ASSERT_EQ(rec.vblanks.size(), 1u);
        EXPECT_EQ(rec.vblanks[0].type, c.type) << "CRTC " << c.idx;
        EXPECT_EQ(rec.vblanks[0].sequence, 1u);
        EXPECT_EQ(rec.vblanks[0].signal, reinterpret_cast<unsigned long>(&crtc));
        EXPECT_EQ(rec.vblanks[0].fd, 7);
    }
}

// Records the events a CRTC callback receives.
struct Events {
    std::vector<zelvandp_event_t> got;
    std::vector<zelvandp_crtc *> crtcs;
    static void on_event(zelvandp_crtc *crtc, void *data, zelvandp_event_t *event)
    {
        auto *self = static_cast<Events *>(data);
        self->got.push_back(*event);
        self->crtcs.push_back(crtc);
        rec.order.push_back("callback");
    }
};

// One CRTC of a device, its callback recording what it gets.
class CrtcEvents : public KmsEvents
{
  protected:
    void SetUp() override
    {
        KmsEvents::SetUp();
        crtc.dev = dev.get();
        zelvandp_crtc_set_event_cb(&crtc, Events::on_event, &events);
    }
    void refuse_requests()
    {
        rec.vblank_result = -1;
        rec.vblank_errno = EINVAL;
    }

    std::unique_ptr<zelvandp_kms_dev> dev = device(0);
    zelvandp_crtc crtc{};
    Events events;
};

TEST_F(CrtcEvents, VblankRequestFailurePrintsTheError)
{
    refuse_requests();
    CaptureStdout();
    EXPECT_EQ(zelvandp_crtc_request_vsync(&crtc), -1);
    EXPECT_EQ(GetCapturedStdout(), std::string("WaitVBlank failed. ") + strerror(EINVAL) + ".\n");
}

TEST_F(CrtcEvents, VsyncControlQueuesOneRequestPerSwitchOn)
{
    crtc.idx = 1;

    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_EQ(rec.vblanks.size(), 1u);
    EXPECT_TRUE(crtc.en_vsync);
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, false), 0);
    EXPECT_FALSE(crtc.en_vsync);
    EXPECT_EQ(rec.vblanks.size(), 1u);
    // The queued request fires while off: the chain ends there.
    zelvandp_vblank_handler(dev->fd, 1, 1, 0, &crtc);
    EXPECT_EQ(rec.vblanks.size(), 1u);

    // A refused first request leaves vsync off, so the next switch-on tries again.
    refuse_requests();
    CaptureStdout();
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), -1);
    GetCapturedStdout();
    EXPECT_FALSE(crtc.en_vsync);
    rec.vblank_result = 0;
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_TRUE(crtc.en_vsync);
    EXPECT_EQ(rec.vblanks.size(), 3u);
}

// Off and on again before the queued request fired: that request carries the chain
// on, so each vblank comes once (a second chain would report every vblank twice).
TEST_F(CrtcEvents, SwitchingOnWhileARequestIsQueuedKeepsOneChain)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
        EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, false), 0);
    }
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_EQ(rec.vblanks.size(), 1u);

    // Each event queues the one next request, and is reported once.
    zelvandp_vblank_handler(dev->fd, 1, 1, 0, &crtc);
    zelvandp_vblank_handler(dev->fd, 2, 1, 16000, &crtc);
    EXPECT_EQ(rec.vblanks.size(), 3u);
    EXPECT_EQ(events.got.size(), 2u);

    // A refused request in the handler ends the chain: a switch-on after an off
    // starts a new one.
    refuse_requests();
    CaptureStdout();
    zelvandp_vblank_handler(dev->fd, 3, 1, 32000, &crtc);
    GetCapturedStdout();
    rec.vblank_result = 0;
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, false), 0);
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_VSYNC, true), 0);
    EXPECT_EQ(rec.vblanks.size(), 5u);
}

TEST_F(CrtcEvents, FlipControlIsASwitchAndOtherTypesAreUnknown)
{
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_FLIP, true), 0);
    EXPECT_TRUE(crtc.en_flip);
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_FLIP, false), 0);
    EXPECT_FALSE(crtc.en_flip);

    CaptureStdout();
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, ZELVANDP_EVENT_HOTPLUG, true), 0);
    EXPECT_EQ(zelvandp_crtc_event_control(&crtc, 9, true), 0);
    EXPECT_EQ(GetCapturedStdout(), "unknown event type: 1.\nunknown event type: 9.\n");
    EXPECT_TRUE(rec.vblanks.empty());
}

TEST_F(CrtcEvents, VblankHandlerQueuesTheNextRequestThenReportsNanoseconds)
{
    crtc.idx = 2;
    crtc.en_vsync = true;

    zelvandp_vblank_handler(dev->fd, 100, 12, 345, &crtc);
    ASSERT_EQ(events.got.size(), 1u);
    EXPECT_EQ(events.got[0].event_type, ZELVANDP_EVENT_VSYNC);
    EXPECT_EQ(events.got[0].timestamp, 12000345000ull);
    EXPECT_EQ(events.crtcs[0], &crtc);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"vblank", "callback"}));
    EXPECT_EQ(rec.vblanks[0].type, 0x4000005u);

    // Kernel seconds beyond 32-bit nanoseconds: 4294967295 s + 999999 us.
    zelvandp_vblank_handler(dev->fd, 101, 4294967295u, 999999u, &crtc);
    EXPECT_EQ(events.got[1].timestamp, 4294967295999999000ull);
}

TEST_F(CrtcEvents, VblankChainStopsWhenVsyncIsOff)
{

    zelvandp_vblank_handler(dev->fd, 1, 1, 0, &crtc); // switched off: last event, no callback
    EXPECT_TRUE(rec.vblanks.empty());
    EXPECT_TRUE(events.got.empty());

    zelvandp_crtc bare{};
    bare.dev = dev.get();
    bare.en_vsync = true; // on, but nobody listens
    zelvandp_vblank_handler(dev->fd, 1, 1, 0, &bare);
    EXPECT_TRUE(rec.vblanks.empty());
}

// A waiter's tagged events reach the waiter, never a CRTC chain, through the one
// event context that every reader of the descriptor dispatches with.
TEST_F(CrtcEvents, TaggedVblankEventsReachTheirWaiterOnly)
{
    struct Waiter {
        zelvandp_vblank_waiter hook{on_vblank};
        std::vector<std::vector<unsigned>> got;
        static void on_vblank(zelvandp_vblank_waiter *w, int fd, unsigned seq, unsigned sec,
                              unsigned usec)
        {
            reinterpret_cast<Waiter *>(w)->got.push_back({unsigned(fd), seq, sec, usec});
        }
    } waiter;
    crtc.en_vsync = true;
    const uint64_t tag = zelvandp_vblank_waiter_tag(&waiter.hook);
    EXPECT_EQ(tag & 1, 1u);
    EXPECT_EQ(tag & ~uint64_t{1}, reinterpret_cast<uintptr_t>(&waiter.hook));

    zelvandp_drm_event_ctx.vblank_handler(dev->fd, 77, 5, 6, reinterpret_cast<void *>(tag));
    EXPECT_EQ(waiter.got, (std::vector<std::vector<unsigned>>{{42, 77, 5, 6}}));
    EXPECT_TRUE(events.got.empty());
    EXPECT_TRUE(rec.vblanks.empty()); // no chain request for a waiter's event

    zelvandp_drm_event_ctx.vblank_handler(dev->fd, 78, 5, 7, &crtc); // untagged: the CRTC's
    EXPECT_EQ(events.got.size(), 1u);
    EXPECT_EQ(waiter.got.size(), 1u);
}

TEST_F(CrtcEvents, AFailedRequestInTheHandlerStillReportsTheEvent)
{
    crtc.en_vsync = true;
    refuse_requests();
    CaptureStdout();
    zelvandp_vblank_handler(dev->fd, 1, 3, 7, &crtc);
    EXPECT_EQ(GetCapturedStdout(), std::string("WaitVBlank failed. ") + strerror(EINVAL) + ".\n");
    ASSERT_EQ(events.got.size(), 1u);
    EXPECT_EQ(events.got[0].timestamp, 3000007000ull);
}

TEST_F(CrtcEvents, FlipHandlerReportsOnlyWhileFlipsAreOn)
{

    zelvandp_page_flip_handler(dev->fd, 5, 1, 2, &crtc);
    EXPECT_TRUE(events.got.empty());
    crtc.en_flip = true;
    zelvandp_page_flip_handler(dev->fd, 6, 4294967295u, 1, &crtc);
    ASSERT_EQ(events.got.size(), 1u);
    EXPECT_EQ(events.got[0].event_type, ZELVANDP_EVENT_FLIP);
    EXPECT_EQ(events.got[0].timestamp, 4294967295000001000ull);
    EXPECT_TRUE(rec.vblanks.empty()); // flips queue nothing
}

// A callback swapped under the device lock while an event arrives: the event
// goes to the old pair or to the new one, never to a mix, and the handler waits
// for the registration to end.
TEST_F(CrtcEvents, HandlersReadTheCallbackUnderTheDeviceLock)
{
    using Handler = void (*)(int, unsigned int, unsigned int, unsigned int, void *);
    const Handler handlers[] = {zelvandp_vblank_handler, zelvandp_page_flip_handler};
    for (Handler handler : handlers) {
        crtc.en_vsync = true;
        crtc.en_flip = true;
        Events old_events;
        Events new_events;
        zelvandp_crtc_set_event_cb(&crtc, Events::on_event, &old_events);
        std::atomic<bool> done{false};
        std::thread event_thread;
        {
            std::lock_guard<std::mutex> registration(dev->lock);
            event_thread = std::thread([&] {
                handler(dev->fd, 1, 2, 3, &crtc);
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(done) << "the handler did not wait for the device lock";
            zelvandp_crtc_set_event_cb(&crtc, Events::on_event, &new_events);
        }
        event_thread.join();
        EXPECT_TRUE(old_events.got.empty());
        EXPECT_EQ(new_events.got.size(), 1u);
    }
}

TEST(UeventSocket, TwoSocketsInOneProcessBothBind)
{
    // Port 0 lets the kernel choose: the process id as port would refuse the second.
    const int a = uevent_open_socket(0x40000, true);
    ASSERT_GE(a, 0) << strerror(errno);
    const int b = uevent_open_socket(0x40000, false);
    EXPECT_GE(b, 0) << strerror(errno);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    close(a);
    close(b);
}

class SetupEventMonitor : public KmsEvents
{
  protected:
    void SetUp() override
    {
        KmsEvents::SetUp();
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        dev = device(0, fds[0]);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
    std::unique_ptr<zelvandp_kms_dev> dev;
};

TEST_F(SetupEventMonitor, OneToFiveDevices)
{
    zelvandp_kms_dev *devs[6] = {dev.get(), dev.get(), dev.get(), dev.get(), dev.get(), dev.get()};
    CaptureStdout();
    EXPECT_EQ(zelvandp_setup_event_monitor(devs, 0), nullptr);
    EXPECT_EQ(zelvandp_setup_event_monitor(devs, 6), nullptr);
    EXPECT_EQ(zelvandp_setup_event_monitor(nullptr, 1), nullptr);
    zelvandp_kms_dev *missing[2] = {dev.get(), nullptr};
    EXPECT_EQ(zelvandp_setup_event_monitor(missing, 2), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("6 devices given, 1 to 5 can be watched"), std::string::npos) << out;

    // None of the refusals kept the process's one monitor.
    CaptureStdout();
    zelvandp_kms_event_monitor *kms = zelvandp_setup_event_monitor(devs, 1);
    ASSERT_NE(kms, nullptr);
    zelvandp_cleanup_event_monitor(kms);
    GetCapturedStdout();
}

TEST_F(SetupEventMonitor, OnePerProcessUntilCleanedUp)
{
    zelvandp_kms_dev *devs[1] = {dev.get()};
    CaptureStdout();
    zelvandp_kms_event_monitor *kms = zelvandp_setup_event_monitor(devs, 1);
    ASSERT_NE(kms, nullptr);
    EXPECT_EQ(kms->n_devs, 1);
    EXPECT_EQ(kms->devs[0], dev.get());
    EXPECT_GE(kms->uevent_fd, 0);
    ASSERT_NE(kms->evt_monitor, nullptr);
    EXPECT_TRUE(kms->evt_monitor->worker_started);
    // The DRM descriptor, the uevent socket and the wake-up eventfd.
    EXPECT_EQ(kms->evt_monitor->n_listeners, 3);
    EXPECT_EQ(kms->evt_monitor->listeners[0].fd, fds[0]);
    EXPECT_EQ(kms->evt_monitor->listeners[1].fd, kms->uevent_fd);

    EXPECT_EQ(zelvandp_setup_event_monitor(devs, 1), nullptr);
    const int uevent_fd = kms->uevent_fd;
    zelvandp_cleanup_event_monitor(kms);
    EXPECT_LT(fcntl(uevent_fd, F_GETFD), 0); // closed
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0);    // the device's descriptor stays open

    kms = zelvandp_setup_event_monitor(devs, 1);
    EXPECT_NE(kms, nullptr);
    zelvandp_cleanup_event_monitor(kms);
    zelvandp_cleanup_event_monitor(nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("runs a KMS event monitor already"), std::string::npos) << out;
}

TEST_F(SetupEventMonitor, ABadDeviceDescriptorFailsTheSetup)
{
    auto bad = device(0, 1 << 20);
    zelvandp_kms_dev *devs[2] = {dev.get(), bad.get()};
    CaptureStdout();
    EXPECT_EQ(zelvandp_setup_event_monitor(devs, 2), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("add drm_fd to event_monitor failed."), std::string::npos) << out;
    // Nothing stays behind: a good setup follows.
    CaptureStdout();
    zelvandp_kms_event_monitor *kms = zelvandp_setup_event_monitor(devs, 1);
    EXPECT_NE(kms, nullptr);
    zelvandp_cleanup_event_monitor(kms);
    GetCapturedStdout();
}

TEST(KmsEventContext, Version4WithTheTwoHandlers)
{
    EXPECT_EQ(zelvandp_drm_event_ctx.version, 4);
    EXPECT_EQ(zelvandp_drm_event_ctx.vblank_handler, zelvandp_vblank_handler);
    EXPECT_EQ(zelvandp_drm_event_ctx.page_flip_handler, zelvandp_page_flip_handler);
    EXPECT_EQ(zelvandp_drm_event_ctx.page_flip_handler2, nullptr);
    EXPECT_EQ(zelvandp_drm_event_ctx.sequence_handler, nullptr);
}

} // namespace
