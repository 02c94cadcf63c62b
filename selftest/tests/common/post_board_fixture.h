// The scene commit's board checks: a backend on the fixture's display with a mode
// set, a DMA-heap allocator, scenes with solid layers, and the board's commit log read
// back (blob bytes and enum values straight from the board).
#pragma once

#include "kms_board_helpers.h"
#include "kms_post.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_afbc_images.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_busid.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_test_common_display.h"
#include "zelvandp_test_common_scenes.h"

#include "dma_heap_allocator.h"
#include "zelvandp_scene_alloc.h"

#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace zdp_selftest
{

// The bytes of the blob the last commit gave (object, property), from the log's
// "[hex]" after the value; empty when there are none.
inline std::vector<uint8_t> logged_blob(uint32_t object, const std::string &property)
{
    const std::string log = read_file(card_knobs + "commit_log");
    const size_t last = log.rfind("commit ");
    std::istringstream in(log.substr(last == std::string::npos ? 0 : last));
    const std::string key = " " + std::to_string(object) + " " + property + " (";
    std::vector<uint8_t> bytes;
    for (std::string line; std::getline(in, line);) {
        if (line.find(key) == std::string::npos)
            continue;
        const size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos)
            return {};
        for (size_t i = open + 1; i + 1 < close; i += 2)
            bytes.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The board's value of an enum entry, or 1 << its value for a bitmask entry.
inline uint64_t board_enum(int fd, uint32_t object, uint32_t type, const char *property, const char *entry)
{
    uint64_t value = ~0ull;
    drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(fd, object, type);
    for (uint32_t i = 0; props && i < props->count_props; ++i) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p && std::strcmp(p->name, property) == 0)
            for (int e = 0; e < p->count_enums; ++e)
                if (std::strcmp(p->enums[e].name, entry) == 0)
                    value = (p->flags & DRM_MODE_PROP_BITMASK) ? 1ull << p->enums[e].value
                                                               : p->enums[e].value;
        drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return value;
}

// True when this file has no framebuffer `id` (one that exists is removed by asking).
inline bool fb_gone(int fd, uint32_t id)
{
    return drmModeRmFB(fd, id) != 0;
}

// The framebuffer a plane scans out.
inline uint32_t shown_fb(int fd, uint32_t plane)
{
    drmModePlanePtr p = drmModeGetPlane(fd, plane);
    const uint32_t fb = p ? p->fb_id : 0;
    drmModeFreePlane(p);
    return fb;
}

struct SceneFree {
    const zelvandp_allocator *alloc;
    void operator()(zelvandp_scene *s) const { zelvandp_destroy_scene(alloc, s, false); }
};
using Scene = std::unique_ptr<zelvandp_scene, SceneFree>;

class PostScene : public testing::Test
{
  protected:
    void SetUp() override
    {
        set_busid("dpu0");
        testing::internal::CaptureStdout();
        be = zelvandp_kernel_test_backend_create("zelvandp0");
        testing::internal::GetCapturedStdout();
        ASSERT_NE(be, nullptr);
        fix = be->priv;
        fd = zelvandp_kms_backend_get_fd(be);
        alloc = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
        ASSERT_NE(alloc, nullptr);
        kfix.backend = be;
        kfix.alloc = alloc;
        kfix.hw_info = zelvandp_test_common_get_hw_info(fix->dev->core_id, fix->dev->hw_cfg.value);
        drm_mode_modeinfo *modes = nullptr;
        ASSERT_GT(be->get_modes(be, &modes), 0);
        mode = modes[0]; // 1920x1080@60
        free(modes);
        ASSERT_EQ(be->set_mode(be, &mode, false), 0);
        clear_commit_log();
    }

    void TearDown() override
    {
        scenes.clear();
        if (be)
            be->destroy(be);
        dma_heap_allocator_destroy(alloc);
    }

    Scene scene(int n_layers, bool output)
    {
        return Scene(zelvandp_alloc_scene(n_layers, output), SceneFree{alloc});
    }

    // A layer of one colour at (x, y) on `overlay`.
    void solid(zelvandp_layer *l, int overlay, uint32_t w, uint32_t h, uint32_t format,
               zelvandp_test_pixel colour, int32_t x = 0, int32_t y = 0)
    {
        layer_fast_config(l, w, h, format, 0);
        l->overlay_idx = overlay;
        l->display_rect.x = x;
        l->display_rect.y = y;
        ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, l), 0);
        zelvandp_test_rect all{};
        test_rect_set(&all, 0, 0, w, h);
        ASSERT_EQ(zelvandp_test_common_fillrect(&kfix, &l->buffer, all, colour), 0);
    }

    void output(zelvandp_scene *s, uint32_t w, uint32_t h)
    {
        layer_fast_config(s->output_layer, w, h, DRM_FORMAT_XRGB8888, 0);
        ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, s->output_layer), 0);
    }

    int post(zelvandp_scene *s, uint32_t flags = 0)
    {
        testing::internal::CaptureStdout();
        const int ret = be->post_scene(be, s, backend_post_flags(flags));
        printed = testing::internal::GetCapturedStdout();
        return ret;
    }

    // Waits for the writeback and gives both out-fences back.
    void finish(zelvandp_scene *s)
    {
        EXPECT_EQ(be->wait_for_writeback(be, s, 1000), 0);
        for (int32_t *f : {&s->present_fence, &s->output_layer->release_fence}) {
            if (*f >= 0)
                close(*f);
            *f = -1;
        }
    }

    uint32_t plane_of(int overlay) const { return fix->overlays[overlay].plane->id; }

    zelvandp_kernel_test_backend *be = nullptr;
    kms_fixture *fix = nullptr;
    zelvandp_allocator *alloc = nullptr;
    zelvandp_kernel_test_fixture kfix{};
    drm_mode_modeinfo mode{};
    int fd = -1;
    std::string printed;
    std::vector<Scene> scenes;
};

} // namespace zdp_selftest
