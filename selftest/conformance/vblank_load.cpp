// The vblank rate of a lit CRTC while eight clients keep the card busy with queries: it
// must stay within 1% of the mode's rate, and the card's vblank times must keep up with
// the clock. The rate is the card's vblank counter over the times the card stamps on its
// vblanks, so a client that the machine starves (and that misses vblanks for it) does
// not change it; the rate that client saw by the wall clock is printed beside it. Exits
// 1 when the card's rate is off or its stamps fall behind the clock by more than 1% and
// two frames.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <drm_fourcc.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xf86drm.h>
#include <xf86drmMode.h>

namespace
{

double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The time the card stamped on a vblank reply.
double reply_s(const drmVBlank &v)
{
    return static_cast<double>(v.reply.tval_sec) + static_cast<double>(v.reply.tval_usec) * 1e-6;
}

} // namespace

int main(int argc, char **argv)
{
    const int busy = argc > 1 ? std::atoi(argv[1]) : 8;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 120;
    const int fd = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0 || drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1)) {
        std::perror("card");
        return 2;
    }
    // The first connected connector lit on its CRTC with a dumb buffer.
    drmModeRes *res = drmModeGetResources(fd);
    drmModeConnector *conn = nullptr;
    for (int i = 0; res && i < res->count_connectors && !conn; ++i) {
        drmModeConnector *k = drmModeGetConnector(fd, res->connectors[i]);
        if (k && k->connection == DRM_MODE_CONNECTED && k->count_modes &&
            k->connector_type != DRM_MODE_CONNECTOR_WRITEBACK)
            conn = k;
        else
            drmModeFreeConnector(k);
    }
    if (!conn) {
        std::fprintf(stderr, "no connected connector\n");
        return 2;
    }
    drmModeModeInfo mode = conn->modes[0];
    for (int m = 0; m < conn->count_modes; ++m)
        if (conn->modes[m].type & DRM_MODE_TYPE_PREFERRED)
            mode = conn->modes[m];
    drmModeEncoder *enc = drmModeGetEncoder(fd, conn->encoders[0]);
    int pipe = 0;
    while (enc && !(enc->possible_crtcs & (1u << pipe)))
        ++pipe;
    const uint32_t crtc = res->crtcs[pipe];
    drm_mode_create_dumb cd{};
    cd.width = mode.hdisplay;
    cd.height = mode.vdisplay;
    cd.bpp = 32;
    uint32_t fb = 0;
    drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &cd);
    uint32_t handles[4] = {cd.handle}, pitches[4] = {cd.pitch}, offsets[4] = {};
    drmModeAddFB2(fd, cd.width, cd.height, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &fb, 0);
    uint32_t conn_id = conn->connector_id;
    if (drmModeSetCrtc(fd, crtc, fb, 0, 0, &conn_id, 1, &mode)) {
        std::perror("modeset");
        return 2;
    }
    const double rate = mode.clock * 1000.0 / (mode.htotal * mode.vtotal);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::atomic<long> queries{0};
    for (int i = 0; i < busy; ++i)
        clients.emplace_back([&] {
            const int own = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
            while (!stop) {
                drmModeRes *r = drmModeGetResources(own);
                drmModeFreeResources(r);
                ++queries;
            }
            ::close(own);
        });
    ::usleep(100000);
    drmVBlank first{};
    first.request.type = static_cast<drmVBlankSeqType>(
        DRM_VBLANK_RELATIVE | (pipe << DRM_VBLANK_HIGH_CRTC_SHIFT));
    first.request.sequence = 1;
    drmWaitVBlank(fd, &first);
    const double t0 = now_s();
    const unsigned seq0 = first.reply.sequence;
    double worst = 0, prev = t0;
    for (int i = 0; i < frames; ++i) {
        drmVBlank v{};
        v.request.type = static_cast<drmVBlankSeqType>(
            DRM_VBLANK_RELATIVE | (pipe << DRM_VBLANK_HIGH_CRTC_SHIFT));
        v.request.sequence = 1;
        if (drmWaitVBlank(fd, &v)) {
            std::perror("wait");
            break;
        }
        const double t = now_s();
        worst = std::max(worst, t - prev);
        prev = t;
    }
    drmVBlank last{};
    last.request.type =
        static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | (pipe << DRM_VBLANK_HIGH_CRTC_SHIFT));
    drmWaitVBlank(fd, &last);
    const double elapsed = now_s() - t0;
    stop = true;
    for (auto &t : clients)
        t.join();
    const double seen = frames / elapsed;
    const unsigned counted = last.reply.sequence - seq0;
    const double stamped = reply_s(last) - reply_s(first);
    const double card = stamped > 0 ? counted / stamped : 0;
    std::printf("vblank under load: %d busy clients (%ld queries), mode %.3f Hz, the card "
                "%.3f Hz (counter %u frames over %.3f s of its stamps); one client saw %.3f Hz "
                "over %d waits, longest gap %.2f ms\n",
                busy, queries.load(), rate, card, counted, stamped, seen, frames, worst * 1e3);
    drmModeSetCrtc(fd, crtc, 0, 0, 0, nullptr, 0, nullptr);
    drmModeRmFB(fd, fb);
    const bool in_step = std::fabs(stamped - elapsed) <= elapsed * 0.01 + 2 / rate;
    return std::fabs(card - rate) <= rate * 0.01 && in_step ? 0 : 1;
}
