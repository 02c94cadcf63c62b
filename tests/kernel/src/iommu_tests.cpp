// Scan-out through the IOMMU: layers from every usable DMA heap, and (built, not
// in the suite) AFBC headers that point outside their buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <drm_fourcc.h>

#include "afbc_blockhdr.h"
#include "dma_heap_allocator.h"
#include "kernel_test_common.h"
#include "test_state.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_scene_alloc.h"

namespace
{

// Checks that the display reads layers correctly from different DMA heaps, and that compressed
// headers pointing beyond their buffer lead to a bounded number of fault messages in the kernel
// log. Both tests pass iommu_and_mode first and then attach a state record whose release function
// undoes an unfinished run. The heap test swaps the fixture's allocator for each pass, so buffers
// have to be freed while the allocator that made them is in place, and before it is destroyed. The
// fault test empties the log before its post, so the lines it counts later are new ones.
struct heap_kind {
    uint32_t mask;
    const char *name;
};
const heap_kind heaps[] = {
    {1, "DMA_HEAP_CMA"},
    {2, "DMA_HEAP_SYSTEM"},
};
// Sizes the arrays in iommu_state, so a heap added to the table gets its slots there too.
constexpr int n_heaps = sizeof heaps / sizeof heaps[0];

// The first n_supported slots are filled without gaps, and heap_index[k] gives the place of
// allocs[k] in heaps. If only the second heap works, allocs[0] holds its allocator, heap_index[0]
// is 1 and n_supported is 1.
struct iommu_state {
    zelvandp_scene *scene;
    zelvandp_allocator *allocs[n_heaps]; // supported heaps, not yet destroyed
    int heap_index[n_heaps];
    int n_supported;
};

// Buffers of an unfinished pass belong to the heap allocator then in place.
void release_iommu(zelvandp_kernel_test_fixture *kfix, iommu_state *s)
{
    // The scene goes before the allocators, because freeing its buffers needs the one that
    // kfix->alloc still points to.
    if (s->scene != nullptr) {
        zelvandp_test_common_free_layers(kfix, s->scene);
        zelvandp_destroy_scene(kfix->alloc, s->scene, true);
        s->scene = nullptr;
    }
    // Taken by reference, so that the null below lands in the array and not in a copy.
    for (zelvandp_allocator *&a : s->allocs) {
        if (a == kfix->alloc)
            kfix->alloc = nullptr; // the remover puts the fixture's own back
        dma_heap_allocator_destroy(a);
        a = nullptr;
    }
}

// Both tests need the IOMMU and the current mode: false when the test ends here.
bool iommu_and_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *mode,
                    const char *mode_failure)
{
    // A machine without an IOMMU skips the test rather than failing it.
    if (!kfix->have_iommu) {
        zelvan_utf_logerr("Device seems to have no MMU!\n");
        zelvan_utf_test_skip_msg("Device seems to have no MMU!");
        return false;
    }
    return kernel_current_mode(kfix, mode, mode_failure);
}

} // namespace

// Stacks three 400x400 layers with holes and compares four 50x50 regions of the written output.
// The whole picture is rebuilt for each heap that can allocate.
void test_iommu_different_kinds_memory(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!iommu_and_mode(kfix, &mode, "Couldn't get current mode."))
        return;
    const uint32_t overlay_w = 400;
    const uint32_t overlay_h = 400;
    // Entry r is the colour expected in region r. Entry 0 is the black background, and entry j + 1
    // is the fill of layer j.
    const zelvandp_test_pixel check_colors[4] = {
        {{0, 0, 0, 1023}}, {{1023, 72, 0, 1023}}, {{0, 1023, 0, 1023}}, {{0, 498, 1023, 1023}}};
    zelvandp_test_rect check_regions[4];
    test_rect_set(&check_regions[0], 0, 50, 50, 50);
    test_rect_set(&check_regions[1], 50, 50, 50, 50);
    test_rect_set(&check_regions[2], 50, 0, 50, 50);
    test_rect_set(&check_regions[3], 0, 0, 50, 50);
    zelvandp_test_rect full_screen_r;
    test_rect_set(&full_screen_r, 0, 0, overlay_w, overlay_h);

    auto *s = zelvandp_kernel_test_state<iommu_state, release_iommu>(kfix);
    s->scene = zelvandp_alloc_scene(3, true);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    scene->new_scene = true;
    // Kept because each pass puts a heap's allocator in kfix->alloc, while the scene itself is
    // destroyed with this one.
    zelvandp_allocator *const original = kfix->alloc;

    for (int h = 0; h < n_heaps; ++h) {
        zelvandp_allocator *a = dma_heap_allocator_create(heaps[h].mask, false);
        if (a == nullptr) {
            zelvan_utf_loginf("Couldn't create heap allocator for %s\n", heaps[h].name);
            continue;
        }
        zelvandp_buffer *probe = &scene->layers[0].buffer;
        buffer_init(probe, 4, 4, DRM_FORMAT_XRGB8888, 0);
        // Creating an allocator does not show that its heap can deliver, so a small trial
        // allocation decides. Layer 0's buffer only serves as scratch space and is freed at once.
        if (a->alloc(a, probe, 64) == 0) {
            zelvan_utf_loginf("Allocation from heap '%s' succeeded\n", heaps[h].name);
            s->allocs[s->n_supported] = a;
            s->heap_index[s->n_supported++] = h;
            a->free(a, probe);
        } else {
            zelvan_utf_loginf("\nAllocation from heap '%s' failed\n", heaps[h].name);
            // It was not entered in allocs, so release_iommu would not find it.
            dma_heap_allocator_destroy(a);
        }
    }
    const int n_supported_heaps = s->n_supported;
    // With no usable heap the loop below would do nothing and the test would pass without a single
    // post.
    ZELVAN_UTF_ASSERT_GT(n_supported_heaps, 0, "No supported ion heaps found");

    for (int k = 0; k < s->n_supported; ++k) {
        const char *heap_name = heaps[s->heap_index[k]].name;
        kfix->alloc = s->allocs[k];
        scene_set_name(scene, "Test iommu, using heap %s", heap_name);
        for (int j = 0; j < 3; ++j) {
            zelvandp_layer *layer = &scene->layers[j];
            layer_fast_config(layer, overlay_w, overlay_h, DRM_FORMAT_ARGB8888, 0);
            layer->blending = 2;
            layer->overlay_idx = j;
            int res = zelvandp_test_common_alloc_layer(kfix, layer);
            ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to allocate buffer");
            res = zelvandp_test_common_fillrect(kfix, &layer->buffer, full_screen_r,
                                                check_colors[j + 1]);
            ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to fill buffer");
            zelvandp_test_pixel clear = check_colors[j + 1];
            clear.comp[3] = 0;
            // Layer j gets alpha 0 in regions 0 to j. Region 0 is thus clear in all three layers
            // and shows the background; region 1 is opaque only in layer 0, region 2 in layers 0
            // and 1, region 3 in all. With higher layers on top, region r shows check_colors[r].
            for (int r = 0; r <= j; ++r) {
                res = zelvandp_test_common_fillrect(kfix, &layer->buffer, check_regions[r], clear);
                ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to fill buffer");
            }
        }
        layer_fast_config(scene->output_layer, mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888,
                          0);
        int res = zelvandp_test_common_alloc_layer(kfix, scene->output_layer);
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to allocate buffer");
        // None of the four expected colours is white, so a region the writeback did not reach
        // fails the comparison.
        res = zelvandp_test_common_fillrect(kfix, &scene->output_layer->buffer, full_screen_r,
                                            ZELVANDP_TEST_PIXEL_WHITE_RGB);
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to fill buffer");

        if (be->post_scene(be, scene, backend_post_flags{}) != 0) {
            zelvan_utf_logerr("Post '%s' failed\n", scene->name);
            zelvan_utf_test_fail("Post failed");
        } else {
            // The output may be read only after the commit has finished.
            res = kernel_finish_post(be, scene, 100);
            ZELVAN_UTF_CHECK_EQ(res, 0, "Fence timeout or error");
            for (int r = 0; r < 4; ++r) {
                if (!zelvandp_test_common_compare_pixel_area(kfix, &scene->output_layer->buffer,
                                                             check_regions[r], check_colors[r], 3)) {
                    zelvan_utf_logerr("Pixel mismatch in region %i (%s)\n", r, scene->name);
                    zelvan_utf_test_fail("Pixel mismatch");
                }
            }
        }
        // The order matters: free the buffers through the heap's allocator, put the fixture's own
        // back, then destroy the heap's. Clearing the slot keeps release_iommu from destroying it
        // again.
        zelvandp_test_common_free_layers(kfix, scene);
        kfix->alloc = original;
        dma_heap_allocator_destroy(s->allocs[k]);
        s->allocs[k] = nullptr;
    }
    kfix->alloc = original;
    zelvandp_destroy_scene(kfix->alloc, scene, true);
    // Tells release_iommu that the scene is already gone.
    s->scene = nullptr;
}

namespace
{

struct page_fault_state {
    zelvandp_scene *scene;
    bool mapped;
    int kmsg = -1;
};

// The mapping is undone before the scene is destroyed, because the mapped buffer is part of that
// scene.
void release_page_fault(zelvandp_kernel_test_fixture *kfix, page_fault_state *s)
{
    if (s->kmsg >= 0)
        close(s->kmsg);
    s->kmsg = -1;
    if (s->scene != nullptr) {
        if (s->mapped)
            kfix->alloc->munmap(kfix->alloc, &s->scene->layers[0].buffer);
        zelvandp_destroy_scene(kfix->alloc, s->scene, false);
    }
    s->scene = nullptr;
}

// Reads the kernel log until nothing is pending, so that only new lines count.
void drain_kmsg(int fd)
{
    char c;
    // Ends only because the descriptor is non-blocking: with nothing pending, read returns -1. On
    // a blocking descriptor it would wait for the next message.
    while (read(fd, &c, 1) == 1) {
    }
}

} // namespace

void test_iommu_page_fault(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!iommu_and_mode(kfix, &mode, "Couldn't get current mode"))
        return;
    const uint32_t overlay_w =
        std::min<uint32_t>(mode.hdisplay, kfix->hw_cfg.max_line_sz / 2);
    const uint32_t overlay_h = mode.vdisplay;
    // Whole 16x16 blocks only, with the remainder dropped: a height of 1080 gives 67 blocks, so
    // the layer is 1072 lines high.
    const uint32_t block_width = overlay_w / 16;
    const uint32_t block_height = overlay_h / 16;

    auto *s = zelvandp_kernel_test_state<page_fault_state, release_page_fault>(kfix);
    s->scene = zelvandp_alloc_scene(1, false);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_layer *layer = &s->scene->layers[0];
    layer->overlay_idx = 0;
    layer_fast_config(layer, block_width * 16, block_height * 16, DRM_FORMAT_ABGR8888, 1);
    int ret = zelvandp_test_common_alloc_layer(kfix, layer);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Couldn't allocate buffer");
    ret = kfix->alloc->mmap(kfix->alloc, &layer->buffer);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "map buffer failed");
    s->mapped = true;

    // Every body lies beyond the buffer, a whole page past its end.
    const uint32_t page_size = 0x200000;
    const zelvandp_color_plane_t &plane = layer->buffer.planes[0];
    // Rounds the size up to a multiple of page_size: 0x7E9000 becomes 0x800000, while 0x800000
    // stays as it is and the first body then starts right at the buffer's end.
    uint32_t body_base_ptr = static_cast<uint32_t>((plane.size + page_size - 1) / page_size * page_size);
    static const uint8_t sizes[16] = {38, 25, 38, 25, 38, 37, 25, 38,
                                      25, 38, 25, 38, 25, 38, 25, 38};
    auto *hdr = reinterpret_cast<afbc_blockhdr *>(static_cast<uint8_t *>(plane.vaddr) + plane.offset);
    // One header for each block. The returned value moves the base onward, so later headers point
    // still further out.
    for (uint32_t i = 0; i < block_width * block_height; ++i)
        body_base_ptr += static_cast<uint32_t>(generate_afbc_blockhdr(body_base_ptr, sizes, &hdr[i]));
    kfix->alloc->munmap(kfix->alloc, &layer->buffer);
    s->mapped = false;

    scene_set_name(s->scene, "%s", "Badly-formed AFBC");
    s->kmsg = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    int fd = s->kmsg;
    ZELVAN_UTF_ASSERT_GE(fd, 0, "Couldn't open /proc/kmsg");
    drain_kmsg(s->kmsg);
    // Reading /proc/kmsg consumes the messages, so the descriptor opened after the post does not
    // see the old ones again.
    close(s->kmsg);
    s->kmsg = -1;

    if (be->post_scene(be, s->scene, backend_post_flags{}) != 0) {
        zelvan_utf_logerr("Post '%s' failed\n", s->scene->name);
        zelvan_utf_test_fail("Post failed");
        return;
    }
    // Leaves the bad layer on screen for a while, so that faults have time to reach the log.
    sleep(5);
    // DPMS 3 is off, which ends scan-out before the log is read. zelvandp_kernel_create_fixture
    // turns the display on again for the next test.
    be->set_dpms(be, 3);
    s->kmsg = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    fd = s->kmsg;
    ZELVAN_UTF_ASSERT_GE(fd, 0, "Couldn't open /proc/kmsg");
    int faults = 0;
    char line[255];
    // Stops at the 16th fault, which is enough to fail the upper limit, or after 1000 lines, so a
    // flooded log cannot keep the test here.
    for (int n = 0; n < 1000 && faults <= 15; ++n) {
        if (fdgets(line, sizeof line, s->kmsg) == nullptr) {
            // EAGAIN just means that the log is used up; another error is reported, but the faults
            // found so far still count.
            ZELVAN_UTF_CHECK_EQ(errno, EAGAIN, "Unexpected error");
            break;
        }
        if (check_for_fault(kfix, line))
            ++faults;
    }
    close(s->kmsg);
    s->kmsg = -1;
    zelvan_utf_logdbg("Detected %i page fault or decoder error messages\n", faults);
    // Between 1 and 15 messages pass. Zero would mean that the bad headers caused nothing that
    // could be observed.
    ZELVAN_UTF_CHECK_GT(faults, 0, "No page fault or decoder error messages found. Test was ineffective");
    ZELVAN_UTF_CHECK_LE(faults, 15, "Number of reported faults exceeds acceptable limit");
}
