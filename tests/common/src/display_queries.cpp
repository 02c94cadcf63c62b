// What the kernel tests ask the display: the mode to drive, format support, the
// measured refresh rate and whether the clock allows a downscale.
#include "zelvandp_test_common_display.h"

#include "kms_backend_internal.h"
#include "report.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"

#include <xf86drm.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace zelvandp::test_common;

namespace
{

constexpr uint32_t kPreferred = DRM_MODE_TYPE_PREFERRED; // 0x8

drm_mode_modeinfo builtin_mode()
{
    drm_mode_modeinfo m{};
    m.clock = 25175;
    m.hdisplay = 640;
    m.hsync_start = 656;
    m.hsync_end = 752;
    m.htotal = 800;
    m.vdisplay = 480;
    m.vsync_start = 490;
    m.vsync_end = 492;
    m.vtotal = 525;
    m.vrefresh = 60;
    std::strncpy(m.name, "640x480", sizeof(m.name) - 1);
    return m;
}

// True when `text` names `alias` as a whole word (not followed by a letter or digit).
bool names_alias(const char *text, const char *alias)
{
    const size_t n = std::strlen(alias);
    for (const char *at = std::strstr(text, alias); at; at = std::strstr(at + 1, alias))
        if (!std::isalnum(static_cast<unsigned char>(at[n])))
            return true;
    return false;
}

} // namespace

drm_mode_modeinfo zelvandp_test_common_get_preferred_mode(const drm_mode_modeinfo *mode_list,
                                                          int n_modes, const char *device_alias)
{
    if (!mode_list)
        return builtin_mode();
    const char *small = std::getenv("ZELVANDP_USE_SMALL_MODE");
    const bool skip_preferred = small && device_alias && *device_alias &&
                                names_alias(small, device_alias);
    if (!skip_preferred)
        for (int i = 0; i < n_modes; ++i)
            if (mode_list[i].type & kPreferred)
                return mode_list[i];
    const drm_mode_modeinfo *smallest = nullptr;
    for (int i = 0; i < n_modes; ++i) {
        const uint64_t area = uint64_t(mode_list[i].hdisplay) * mode_list[i].vdisplay;
        if (!smallest || area <= uint64_t(smallest->hdisplay) * smallest->vdisplay)
            smallest = &mode_list[i];
    }
    return smallest ? *smallest : builtin_mode();
}

bool zelvandp_test_common_layer_supports_format(zelvandp_kernel_test_fixture *kfix, int layer,
                                                uint32_t format)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const array_u32 *formats = be->get_supported_formats(be, layer);
    if (!formats) {
        report::error("Couldn't get list of supported formats \n");
        return false;
    }
    return array_u32_lookup(formats, format) >= 0;
}

namespace
{

// The current vblank of the backend's CRTC (sequence and its kernel timestamp in
// microseconds); false when the backend is not the KMS one or the query fails.
bool vblank_now(zelvandp_kernel_test_backend *be, uint32_t *sequence, int64_t *usec)
{
    const int fd = zelvandp_kms_backend_get_fd(be);
    if (fd < 0)
        return false;
    drmVBlank vbl{};
    const uint32_t high = (be->priv->crtc->idx << DRM_VBLANK_HIGH_CRTC_SHIFT) &
                          DRM_VBLANK_HIGH_CRTC_MASK;
    vbl.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | high);
    vbl.request.sequence = 0;
    if (drmWaitVBlank(fd, &vbl) != 0)
        return false;
    *sequence = vbl.reply.sequence;
    *usec = int64_t(vbl.reply.tval_sec) * 1000000 + vbl.reply.tval_usec;
    return true;
}

} // namespace

int zelvandp_test_common_check_rate_vsync(zelvandp_kernel_test_fixture *kfix)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode{};
    // "No mode" is as much a failure as an error: there is no refresh to measure.
    if (be->get_current_mode(be, &mode) != 0 || mode.htotal == 0 || mode.vtotal == 0) {
        report::error("Couldn't get current mode. \n");
        return -1;
    }
    const unsigned count = std::max(1u, 5125000u / mode.htotal / mode.vtotal);
    // The rate comes from the vblanks' own timestamps, so neither the phase of the
    // first wait nor a late thread changes it; without them, from the clock around
    // waits that start on a vblank.
    uint32_t seq0 = 0, seq1 = 0;
    int64_t t0 = 0, t1 = 0;
    const bool stamps = be->wait_vsync(be, 1, 2000) >= 0 && vblank_now(be, &seq0, &t0);
    const auto start = std::chrono::steady_clock::now();
    if (be->wait_vsync(be, count, 2000) < 0) {
        report::error("Timed out while waiting for vsync events.\n");
        return -1;
    }
    if (stamps && vblank_now(be, &seq1, &t1) && t1 > t0 && seq1 != seq0)
        return int(std::lround(double(seq1 - seq0) * 1e6 / double(t1 - t0)));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return elapsed > 0 ? int(std::lround(count / elapsed)) : 0;
}

bool zelvandp_test_common_is_downscaling_supported(zelvandp_kernel_test_fixture *kfix, int h_out,
                                                   int v_out, int h_in, int v_in)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const int64_t numerate = int64_t(std::max(h_in, h_out)) * v_in +
                             int64_t(v_out - std::min(v_out, v_in)) * h_out;
    const uint64_t ratio = be->get_clock_ratio(be);
    drm_mode_modeinfo mode{};
    if (be->get_current_mode(be, &mode) != 0) {
        report::fail("Couldn't get current mode.");
        return false;
    }
    if (ratio == 0 || mode.htotal == 0) {
        report::fail("invalid htotal/clock ratio value");
        return false;
    }
    // Signed on both sides: a negative left-hand side never allows the scaling.
    using wide = __int128;
    const wide r = wide(ratio);
    if (v_in == v_out)
        return wide(int64_t(mode.hdisplay) - 3) * r >= wide(h_in) << 32;
    const int64_t lines = (int64_t(mode.htotal) - 1) * v_out - 2 * int64_t(v_in);
    return wide(lines) * r >= wide(numerate) << 32;
}
