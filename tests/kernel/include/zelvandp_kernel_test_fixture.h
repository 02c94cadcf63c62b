// The kernel tests' per-test state: the display processor opened through the
// kernel test backend, its allocator, its identity and its overlays sorted into
// master and slave lists. Every kernel test and every common-library function
// that serves the kernel tests takes this record first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvandp_allocator.h"
#include "zelvandp_config_id.h"
#include "zelvandp_test_common_hw_info.h"

struct zelvandp_kernel_test_backend;

// Most overlays either list may hold.
#define ZELVANDP_KERNEL_TEST_MAX_OVERLAYS 16

// One heap block per test, zero-filled at creation.
struct zelvandp_kernel_test_fixture {
    int device_id;          // the display number handed to the factory
    char device_alias[255]; // "zelvandp<device_id>"
    char module_name[255];  // kernel module reported by the backend
    bool have_debugfs;      // debugfs is mounted at /sys/kernel/debug
    bool have_kmemleak;     // probed only when have_debugfs
    bool have_iommu;        // the device's driver has an IOMMU group
    char sysfs_dir[255];
    char dt_dir[255]; // device-tree node directory; only on boards without ACPI tables
    zelvandp_kernel_test_backend *backend; // owned; destroyed with the record
    size_t orphaned;                       // unused
    uint32_t core_id;                      // 0 when unreadable
    zelvandp_config_id hw_cfg;
    const zelvandp_hw_info *hw_info; // not owned
    // Owned. A test may put another allocator here for its duration and must put
    // this one back.
    zelvandp_allocator *alloc;
    uint32_t n_masters;
    uint32_t master_overlays[ZELVANDP_KERNEL_TEST_MAX_OVERLAYS]; // ascending
    uint32_t n_slaves;
    uint32_t slave_overlays[ZELVANDP_KERNEL_TEST_MAX_OVERLAYS]; // ascending
};
