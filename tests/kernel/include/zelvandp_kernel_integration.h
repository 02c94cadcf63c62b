// The kernel integration suite of tarnis: its creator, the per-test kernel test
// fixture and the tests.
#pragma once

#include "zelvan_utf.h"

struct zelvandp_kernel_test_fixture;

zelvan_utf_suite *zelvandp_kernel_integration_create_suite(zelvan_utf_mempool *suite_pool,
                                                           zelvan_utf_result_set *results,
                                                           zelvan_utf_suite *previous_suite);

// The suite's fixture factory and remover: a fixture with the display on in its
// preferred mode before each test; after it, a leak scan that can fail the test.
void *zelvandp_kernel_create_fixture(zelvan_utf_suite *suite);
void zelvandp_kernel_remove_fixture(zelvan_utf_suite *suite);

zelvandp_kernel_test_fixture *zelvandp_kernel_test_fixture_create(zelvan_utf_suite *suite,
                                                                  int device_no,
                                                                  const char *device_name);
int zelvandp_kernel_test_fixture_enable_display(zelvandp_kernel_test_fixture *fixture);
void zelvandp_kernel_test_fixture_destroy(zelvandp_kernel_test_fixture *fixture);
int zelvandp_kernel_test_fixture_open_device(zelvandp_kernel_test_fixture *fixture);
void zelvandp_kernel_test_fixture_close_device(zelvandp_kernel_test_fixture *fixture);
int zelvandp_kernel_test_fixture_find_dt(zelvandp_kernel_test_fixture *fixture);

// The tests, by suite id.
void test_iommu_different_kinds_memory(zelvan_utf_suite *suite);            // 1
void test_rotation_non_compressed(zelvan_utf_suite *suite);                 // 2
void test_rotation_afbc_compressed(zelvan_utf_suite *suite);                // 3
void test_source_crop_yuv_incremental(zelvan_utf_suite *suite);             // 4
void test_source_crop_rgb_afbc(zelvan_utf_suite *suite);                    // 5
void test_performance_complex_scenes(zelvan_utf_suite *suite);              // 6
void test_scaling_composition_sweep_one_plane(zelvan_utf_suite *suite);     // 7
void test_scaling_composition_sweep_two_plane(zelvan_utf_suite *suite);     // 8
void test_scaling_composition_sweep_three_plane(zelvan_utf_suite *suite);   // 9
void test_scaling_composition_three_layers(zelvan_utf_suite *suite);        // 10
void test_scaling_composition_split_three_layers(zelvan_utf_suite *suite);  // 11
void test_acquire_fence(zelvan_utf_suite *suite);                           // 12
void test_present_fence(zelvan_utf_suite *suite);                           // 13
void test_memory_write_complete_fence(zelvan_utf_suite *suite);             // 14
void test_memory_writeout_composition(zelvan_utf_suite *suite);             // 15
void test_multi_layer_worst_case(zelvan_utf_suite *suite);                  // 16
void test_pm_runtime_enabled(zelvan_utf_suite *suite);                      // 17
void test_pm_runtime_usage(zelvan_utf_suite *suite);                        // 18
void test_pm_runtime_active(zelvan_utf_suite *suite);                       // 19
void test_pm_runtime_suspended(zelvan_utf_suite *suite);                    // 20
void test_pm_runtime_suspend_resume(zelvan_utf_suite *suite);               // 21
void test_pm_system_suspend_display_on(zelvan_utf_suite *suite);            // 22
void test_pm_system_suspend_display_off(zelvan_utf_suite *suite);           // 23
void test_pm_system_suspend_display_off_suspended(zelvan_utf_suite *suite); // 24
// Built, not in the suite: needs a kernel log that names the decoder's faults.
void test_iommu_page_fault(zelvan_utf_suite *suite);
