// The "kernel_integration" suite: one fixture per test, tests in id order.
#include "zelvandp_kernel_integration.h"

namespace
{

// One row of the table below. The function pointer has the framework's own type, so a row goes to
// zelvan_utf_add_test field by field.
struct registered_test {
    zelvan_tpi_uint32 id;
    const char *name;
    zelvan_utf_test_func execute;
};

// The stringised identifier is the reported name, so renaming a test function changes both
// together: ZELVANDP_TEST(12, test_acquire_fence) becomes {12, "test_acquire_fence",
// test_acquire_fence}.
#define ZELVANDP_TEST(id, fn) {id, #fn, fn}
const registered_test kernel_integration_tests[] = {
    ZELVANDP_TEST(1, test_iommu_different_kinds_memory),
    ZELVANDP_TEST(2, test_rotation_non_compressed),
    ZELVANDP_TEST(3, test_rotation_afbc_compressed),
    ZELVANDP_TEST(4, test_source_crop_yuv_incremental),
    ZELVANDP_TEST(5, test_source_crop_rgb_afbc),
    ZELVANDP_TEST(6, test_performance_complex_scenes),
    ZELVANDP_TEST(7, test_scaling_composition_sweep_one_plane),
    ZELVANDP_TEST(8, test_scaling_composition_sweep_two_plane),
    ZELVANDP_TEST(9, test_scaling_composition_sweep_three_plane),
    ZELVANDP_TEST(10, test_scaling_composition_three_layers),
    ZELVANDP_TEST(11, test_scaling_composition_split_three_layers),
    ZELVANDP_TEST(12, test_acquire_fence),
    ZELVANDP_TEST(13, test_present_fence),
    ZELVANDP_TEST(14, test_memory_write_complete_fence),
    ZELVANDP_TEST(15, test_memory_writeout_composition),
    ZELVANDP_TEST(16, test_multi_layer_worst_case),
    ZELVANDP_TEST(17, test_pm_runtime_enabled),
    ZELVANDP_TEST(18, test_pm_runtime_usage),
    ZELVANDP_TEST(19, test_pm_runtime_active),
    ZELVANDP_TEST(20, test_pm_runtime_suspended),
    ZELVANDP_TEST(21, test_pm_runtime_suspend_resume),
    ZELVANDP_TEST(22, test_pm_system_suspend_display_on),
    ZELVANDP_TEST(23, test_pm_system_suspend_display_off),
    ZELVANDP_TEST(24, test_pm_system_suspend_display_off_suspended),
};
#undef ZELVANDP_TEST

} // namespace

// Null comes back on two paths: the suite could not be created, or its status is fatal once the
// tests have been added. The caller therefore needs just the null test.
zelvan_utf_suite *zelvandp_kernel_integration_create_suite(zelvan_utf_mempool *suite_pool,
                                                           zelvan_utf_result_set *results,
                                                           zelvan_utf_suite *previous_suite)
{
    zelvan_utf_suite *suite = zelvan_utf_create_suite(
        suite_pool, "kernel_integration", 1, zelvandp_kernel_create_fixture,
        zelvandp_kernel_remove_fixture, results, previous_suite);
    if (suite == nullptr)
        return nullptr;
    // Tests are added in table order, so a new row belongs at the place its id gives it. No single
    // call is checked here; the suite's status, read after the loop, tells whether registration
    // failed fatally.
    for (const registered_test &t : kernel_integration_tests)
        zelvan_utf_add_test(suite, t.id, t.name, t.execute);
    return suite->status == ZELVAN_UTF_RESULT_FATAL ? nullptr : suite;
}
