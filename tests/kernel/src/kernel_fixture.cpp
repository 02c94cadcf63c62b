// The per-test kernel test fixture: the device opened through the kernel test
// backend, its allocator and identity, the kernel facilities of the machine and
// the overlays sorted into master and slave lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dma_heap_allocator.h"
#include "kernel_test_common.h"
#include "test_state.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_utest.h"

namespace
{

// The record and what the fixture keeps beside it. The suite's fixture pointer is
// the record, the block's first member.
struct fixture_block {
    zelvandp_kernel_test_fixture rec;
    zelvandp_allocator *own_alloc; // a test may swap `rec.alloc` for its duration
    void *state;
    zelvandp_test_state_release release_state;
    zelvandp_test_state_delete delete_state;
};
static_assert(offsetof(fixture_block, rec) == 0);

fixture_block *block_of(zelvandp_kernel_test_fixture *kfix)
{
    return reinterpret_cast<fixture_block *>(kfix);
}

const char *yes_no(bool b)
{
    return b ? "Yes" : "No";
}

void sort_overlays(zelvandp_kernel_test_fixture *kfix)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const uint32_t n = be->get_n_layers(be);
    for (uint32_t i = 0; i < n; ++i) {
        const bool slave = be->layer_supports_features(be, static_cast<int>(i), 0x80000000u);
        uint32_t *count = slave ? &kfix->n_slaves : &kfix->n_masters;
        uint32_t *list = slave ? kfix->slave_overlays : kfix->master_overlays;
        if (*count >= 16) {
            zelvan_utf_logerr("Overlay %u left out: more than 16 %s overlays\n", i,
                              slave ? "slave" : "master");
            continue;
        }
        list[(*count)++] = i;
    }
}

} // namespace

void *zelvandp_kernel_fixture_attach_state(zelvandp_kernel_test_fixture *kfix, void *state,
                                           zelvandp_test_state_release release,
                                           zelvandp_test_state_delete destroy)
{
    fixture_block *b = block_of(kfix);
    if (b->state != nullptr) {
        // One state per test: release the older one now rather than lose it.
        b->release_state(kfix, b->state);
        b->delete_state(b->state);
    }
    b->state = state;
    b->release_state = release;
    b->delete_state = destroy;
    return state;
}

int zelvandp_kernel_test_fixture_open_device(zelvandp_kernel_test_fixture *fixture)
{
    fixture->backend = zelvandp_kernel_test_backend_create(fixture->device_alias);
    return fixture->backend != nullptr ? 0 : -1;
}

void zelvandp_kernel_test_fixture_close_device(zelvandp_kernel_test_fixture *fixture)
{
    if (fixture->backend != nullptr) {
        fixture->backend->destroy(fixture->backend);
        fixture->backend = nullptr;
    }
}

int zelvandp_kernel_test_fixture_find_dt(zelvandp_kernel_test_fixture *fixture)
{
    // The display processor's one node carries every display: display 1 reads it
    // through the alias zelvandp0 as well.
    char alias[ZELVANDP_TEST_COMMON_PATH_LEN];
    snprintf(alias, sizeof alias, "zelvandp%d", 0);
    return zelvandp_test_common_dt_dir_from_alias(alias, fixture->dt_dir);
}

zelvandp_kernel_test_fixture *zelvandp_kernel_test_fixture_create(zelvan_utf_suite *, int device_no,
                                                                  const char *)
{
    auto *b = new (std::nothrow) fixture_block{};
    if (b == nullptr) {
        zelvan_utf_logerr("Failed to allocate kernel fixture\n");
        return nullptr;
    }
    zelvandp_kernel_test_fixture *kfix = &b->rec;

    kfix->have_debugfs = zelvandp_test_common_get_debugfs();
    if (kfix->have_debugfs)
        kfix->have_kmemleak = zelvandp_test_common_have_kmemleak();
    if (kfix->have_kmemleak)
        zelvandp_test_common_kmemleak_clear();
    else
        zelvan_utf_loginf("No kmemleak found, kernel memory leak check will be skipped\n");

    kfix->device_id = device_no;
    snprintf(kfix->device_alias, sizeof kfix->device_alias, "zelvandp%d", device_no);

    const char *failure = nullptr;
    if (zelvandp_kernel_test_fixture_open_device(kfix) != 0) {
        failure = "Backend creation failed.";
    } else {
        zelvandp_kernel_test_backend *be = kfix->backend;
        const char *module = be->get_module_name(be);
        snprintf(kfix->module_name, sizeof kfix->module_name, "%s", module ? module : "");
        kfix->alloc = dma_heap_allocator_create(2, false);
        b->own_alloc = kfix->alloc;
        if (kfix->alloc == nullptr)
            failure = "Couldn't get allocator\n";
        else if (be->get_sysfs(be, kfix->sysfs_dir) != 0)
            failure = "Couldn't find sysfs directory";
        else if (!zelvandp_test_common_is_acpi_qev_platform() &&
                 zelvandp_kernel_test_fixture_find_dt(kfix) != 0)
            failure = "Couldn't find device-tree directory";
    }
    if (failure == nullptr) {
        if (zelvandp_test_common_read_core_id(kfix->sysfs_dir, &kfix->core_id,
                                              &kfix->hw_cfg.value) != 0)
            zelvan_utf_loginf("Couldn't read core_id. Leaving as is.");
        kfix->hw_info = zelvandp_test_common_get_hw_info(kfix->core_id, kfix->hw_cfg.value);
        if (kfix->hw_info == nullptr) {
            zelvan_utf_logerr("Couldn't get hw_info for core_id 0x%08x\n", kfix->core_id);
            zelvandp_kernel_test_fixture_destroy(kfix);
            return nullptr;
        }
    }
    if (failure != nullptr) {
        zelvan_utf_logerr("%s", failure);
        zelvandp_kernel_test_fixture_destroy(kfix);
        return nullptr;
    }

    kfix->have_iommu = zelvandp_test_common_device_has_mmu(kfix->module_name, kfix->device_id);
    sort_overlays(kfix);

    zelvan_utf_logdbg("zelvandp_kernel_test_fixture (%s):\n", kfix->device_alias);
    zelvan_utf_logdbg("\tcore_id: 0x%08x (%s)\n", kfix->core_id, kfix->hw_info->name);
    zelvan_utf_logdbg("\tsysfs_dir: %s\n", kfix->sysfs_dir);
    zelvan_utf_logdbg("\tdt_dir: %s\n", kfix->dt_dir);
    zelvan_utf_logdbg("\thave_debugfs: %s\n", yes_no(kfix->have_debugfs));
    zelvan_utf_logdbg("\thave_kmemleak: %s\n", yes_no(kfix->have_kmemleak));
    zelvan_utf_logdbg("\thave_iommu: %s\n", yes_no(kfix->have_iommu));
    return kfix;
}

int zelvandp_kernel_test_fixture_enable_display(zelvandp_kernel_test_fixture *fixture)
{
    zelvandp_kernel_test_backend *be = fixture->backend;
    drm_mode_modeinfo *modes = nullptr;
    const int n = be->get_modes(be, &modes);
    if (n < 0)
        return n;
    const drm_mode_modeinfo mode =
        zelvandp_test_common_get_preferred_mode(modes, n, fixture->device_alias);
    free(modes);
    int ret = be->set_mode(be, &mode, false);
    if (ret != 0) {
        zelvan_utf_logerr("Couldn't set mode for %s.\n", fixture->device_alias);
        return ret;
    }
    ret = be->set_dpms(be, 0);
    if (ret < 0) {
        zelvan_utf_logerr("Couldn't turn %s on\n", fixture->device_alias);
        return ret;
    }
    return 0;
}

void zelvandp_kernel_test_fixture_destroy(zelvandp_kernel_test_fixture *fixture)
{
    if (fixture == nullptr)
        return;
    fixture_block *b = block_of(fixture);
    // What the test left behind goes first, while allocator and backend still exist.
    if (b->state != nullptr)
        b->release_state(fixture, b->state);
    // A test may have left another allocator in place; that one is the test's.
    fixture->alloc = b->own_alloc;
    dma_heap_allocator_destroy(fixture->alloc);
    fixture->alloc = nullptr;
    zelvandp_kernel_test_fixture_close_device(fixture);
    // The event thread is gone with the backend: nothing can reach the state now.
    if (b->state != nullptr)
        b->delete_state(b->state);
    // Scanned only now, so that leaks of the release paths count for this test.
    if (fixture->have_kmemleak) {
        // The records of the module the device runs on, whichever driver that is.
        const size_t leaked = zelvandp_test_common_kmemleak_scan(fixture->module_name);
        if (leaked != 0) {
            zelvan_utf_logerr("kmemleak reported %zu bytes of leaked memory\n", leaked);
            zelvan_utf_test_fail("Memory leak detected");
        }
    }
    delete b;
}

void *zelvandp_kernel_create_fixture(zelvan_utf_suite *suite)
{
    zelvandp_utest_parameters *params = zelvandp_utest_get_parameters();
    zelvandp_kernel_test_fixture *kfix =
        zelvandp_kernel_test_fixture_create(suite, params->display_no, params->display_name);
    if (kfix == nullptr)
        return nullptr;
    if (zelvandp_kernel_test_fixture_enable_display(kfix) != 0) {
        zelvandp_kernel_test_fixture_destroy(kfix);
        return nullptr;
    }
    return kfix;
}

void zelvandp_kernel_remove_fixture(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture_destroy(static_cast<zelvandp_kernel_test_fixture *>(suite->fixture));
    suite->fixture = nullptr;
}
