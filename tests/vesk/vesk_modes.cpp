// Mode finding, mode calculation and mode setting.
#include "vesk_modes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "vesk_kms_backend.h"

namespace
{

constexpr unsigned kSettleSeconds = 5; // what a display needs after a mode change
constexpr int kMaxTiming = 0xFFFF;     // the modeinfo's 16-bit fields

// Vertical sync width by aspect ratio, exact ratios only.
int vsync_width(int64_t h, int64_t v)
{
    // An entry matches when v * v_mul equals h * h_mul. For 1920x1080 both products of {16, 9, 5}
    // are 17280, so the sync is 5 lines wide.
    struct Ratio {
        int64_t v_mul, h_mul;
        int width;
    };
    static constexpr Ratio kRatios[] = {{4, 3, 4}, {5, 4, 7}, {15, 9, 7}, {16, 9, 5}, {16, 10, 6}};
    for (const Ratio &r : kRatios)
        if (v * r.v_mul == h * r.h_mul)
            return r.width;
    // A near miss lands here too: for 1366x768, 768 * 16 = 12288 but 1366 * 9 = 12294, so the
    // width is 10.
    return 10;
}

void settle()
{
    sleep(kSettleSeconds);
}

} // namespace

// Works from the line period outwards: blanking, totals, pixel clock, then the refresh that the
// rounded clock really gives. For 1920x1080@60 the line period is about 14.88 us, the totals are
// 2560 x 1120, the clock is 172000 kHz and the refresh rounds to 60. The returned list belongs to
// the caller.
vesk_backend_modelist *kms_calculate_mode(vesk_backend_context *, int h, int v, int r)
{
    if (r == 0) {
        std::fprintf(stderr, "mode calculate failed, refresh = 0\n");
        return nullptr;
    }
    auto refuse = [&] {
        std::fprintf(stderr, "mode calculate failed, %dx%d@%d has no valid timing\n", h, v, r);
        return nullptr;
    };
    // Bounding both sizes here lets the later casts of h and v to the 16-bit fields keep their
    // value.
    if (h <= 0 || v <= 0 || r < 0 || h > kMaxTiming || v > kMaxTiming)
        return refuse();

    const int vsync = vsync_width(h, v);
    // Line period in microseconds, computed in double and kept as a float.
    const float hp = static_cast<float>((1000000.0 / r - 550) / (v + 3));
    // From 1819 Hz up, a frame lasts less than the 550 us set aside for vertical sync and back
    // porch (1000000 / 1819 is about 549.8), so no time is left for lines.
    if (!(hp > 0.0f))
        return refuse();
    // Lines needed to cover 550 us, sync and back porch together: 550 / 14.88 gives 36, plus 1 is
    // 37.
    int vsbp = static_cast<int>(std::floor(550 / hp)) + 1;
    // Long lines need a floor, so that at least 3 lines of back porch follow the sync. At
    // 320x200@30 the 550 us span only 4 lines, which become 6 + 3 = 9.
    if (vsbp < vsync + 3)
        vsbp = vsync + 3;
    const int64_t vtotal = int64_t{v} + vsbp + 3;
    // The share of the whole line, in percent, spent on blanking; it shrinks as lines get longer
    // and stays at 20 once hp passes about 33.3 us.
    float duty = 30 - (hp * 300) / 1000;
    if (duty < 20)
        duty = 20;
    // Dividing by 100 - duty turns a share of the total into a multiple of the visible width: 1920
    // * 25.54 / 74.46 gives 658, cut to 640 by the next step.
    int64_t hblank = static_cast<int64_t>(std::floor(static_cast<float>(h) * duty / (100 - duty)));
    hblank -= hblank % 32;
    const int64_t htotal = h + hblank;
    // Pixels per microsecond times 1000 is kHz, the unit of the modeinfo's clock. Rounding down to
    // a step of 250 turns 172025 into 172000.
    float clock = static_cast<float>(htotal * 1000) / hp;
    clock = std::floor(clock / 250) * 250;
    const float per_line = clock / static_cast<float>(htotal);
    const long vrefresh = std::lround(per_line * 1000 / static_cast<float>(vtotal));
    const int64_t hsync = static_cast<int64_t>(std::floor(static_cast<double>(htotal) * 0.08));
    // Half of the blanking is back porch; the sync and this front porch share the other half: 640
    // - 320 - 204 = 116.
    const int64_t hfp = hblank - hblank / 2 - hsync;
    // Checked before the narrowing casts below, which would silently cut larger values. Small
    // widths fail here as well: 64 pixels get at most 27 of blanking, which rounds down to 0.
    if (hblank <= 0 || hsync <= 0 || hfp < 0 || htotal > kMaxTiming ||
        vtotal > kMaxTiming || !(clock > 0) ||
        clock > static_cast<float>(std::numeric_limits<uint32_t>::max()) || vrefresh <= 0)
        return refuse();

    drm_mode_modeinfo m{};
    m.clock = static_cast<uint32_t>(clock);
    m.hdisplay = static_cast<uint16_t>(h);
    m.hsync_start = static_cast<uint16_t>(h + hfp);
    m.hsync_end = static_cast<uint16_t>(h + hfp + hsync);
    m.htotal = static_cast<uint16_t>(htotal);
    m.vdisplay = static_cast<uint16_t>(v);
    m.vsync_start = static_cast<uint16_t>(v + 3);
    m.vsync_end = static_cast<uint16_t>(v + 3 + vsync);
    m.vtotal = static_cast<uint16_t>(vtotal);
    m.vrefresh = static_cast<uint32_t>(vrefresh);
    m.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC;
    m.type = 0;
    std::snprintf(m.name, sizeof(m.name), "%dx%d-%d", h, v, r);

    vesk_backend_modelist *list = vesk_modelist_alloc(1);
    if (!list || vesk_mode_fill(&list->modes[0], &m) != 0) {
        std::fprintf(stderr, "mode allocation failed\n");
        vesk_modelist_free(list);
        return nullptr;
    }
    return list;
}

// Gamma goes first and a refused gamma skips the mode set. A backend without set_gamma only gets a
// notice and still has its mode set.
int main_find_and_set_mode(vesk_backend_interface *backend, vesk_backend_context *ctx,
                           run_config_t *run_cfg, int d)
{
    const zelvandp_display_ctrl &ctrl = run_cfg->disp_ctrl[d];
    const zelvandp_display_info &info = ctrl.display_info;
    auto not_found = [&] {
        std::printf("Display[%d]: could not find compatible mode, %dx%d@%d\n", d, info.width,
                    info.height, info.refresh);
        return -1;
    };
    vesk_backend_modelist *list = backend->get_modelist(ctx, d);
    if (!list)
        return not_found();
    // Points into the list, so the list has to outlive the mode_set call below.
    const vesk_backend_mode *match = nullptr;
    for (int i = 0; !match && i < list->n_modes; i++) {
        const vesk_backend_mode &m = list->modes[i];
        // The size must match exactly, while a requested refresh of 0 accepts any rate. The first
        // match in list order wins.
        if (m.xres == info.width && m.yres == info.height &&
            (info.refresh == 0 || m.refresh == info.refresh))
            match = &m;
    }
    int ret = 0;
    if (!match) {
        ret = not_found();
    } else if (backend->set_gamma &&
               backend->set_gamma(ctx, d, static_cast<vesk_backend_gamma_setting>(ctrl.gamma))) {
        std::printf("Setting gamma failed!\n");
        ret = -2;
    } else {
        if (!backend->set_gamma)
            std::printf("Backend doesn't support gamma control\n");
        if (backend->mode_set(ctx, d, match->mode, info.en_coproc)) {
            std::printf("Setting mode failed!\n");
            ret = -2;
        } else {
            settle();
        }
    }
    backend->destroy_modelist(ctx, list);
    return ret;
}

// Unlike main_find_and_set_mode, this path leaves gamma alone and takes the first entry of the
// calculated list without comparing it to the request.
int main_calculate_and_set_mode(vesk_backend_interface *backend, vesk_backend_context *ctx,
                                run_config_t *run_cfg, int d)
{
    const zelvandp_display_info &info = run_cfg->disp_ctrl[d].display_info;
    vesk_backend_modelist *list = backend->calculate_mode(ctx, info.width, info.height, info.refresh);
    if (!list || list->n_modes < 1) {
        std::printf("Display[%d]: Could not calculate a mode from the inputs: width=%d, "
                    "height=%d, refresh=%d\n",
                    d, info.width, info.height, info.refresh);
        // An empty list is still an allocation and goes back to the backend.
        if (list)
            backend->destroy_modelist(ctx, list);
        return -1;
    }
    int ret = 0;
    // A reference into the list; the failure message reads it, so the list is destroyed only
    // afterwards.
    const vesk_backend_mode &m = list->modes[0];
    if (backend->mode_set(ctx, d, m.mode, info.en_coproc)) {
        std::printf("Setting mode(%dx%d-%d) failed!\n", m.xres, m.yres, info.refresh);
        ret = -2;
    } else {
        settle();
    }
    backend->destroy_modelist(ctx, list);
    return ret;
}
