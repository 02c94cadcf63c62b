// Kernel files of the display processor: ACPI or device-tree discovery, sysfs
// identity files, debugfs, device-tree properties, list files and the IOMMU check.
//
// Every function logs what went wrong and returns -1, 0 cells, null or false.
// Output path buffers hold ZELVANDP_TEST_COMMON_PATH_LEN bytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t ZELVANDP_TEST_COMMON_PATH_LEN = 256;

// True when the firmware exposes ACPI tables; otherwise the board boots with a device tree.
bool zelvandp_test_common_is_acpi_qev_platform();

// 0 when `filename` exists, 1 when it does not, -1 on any other error (fails the test).
int zelvandp_test_common_do_stat(const char *filename, struct stat *s);

// True when debugfs is mounted at /sys/kernel/debug, mounting it when needed.
bool zelvandp_test_common_get_debugfs();

// A number in file `name` of processor `id`'s debugfs directory: 0 or -1.
int zelvandp_test_common_get_debugfs_u32(int id, const char *name, uint32_t *val);
int zelvandp_test_comm_write_debugfs_u32(int id, const char *name, uint32_t val);

// `dt_dir` (ZELVANDP_TEST_COMMON_PATH_LEN bytes) receives the device-tree directory
// of `alias`: 0 or -1.
int zelvandp_test_common_dt_dir_from_alias(const char *alias, char *dt_dir);

// The resolved sysfs paths of the platform devices whose names contain
// `devicename`, in name order. Returns the count (`*results` null for none) or
// -1; the caller frees each string and the array with free().
int zelvandp_test_common_find_platform_devices(const char *devicename, char ***results);

// The device-tree node path of a sysfs device (malloc'd, caller frees), or null.
char *sysfs_device_of_node(const char *sysfs_device);

// `sysfs_dir` (ZELVANDP_TEST_COMMON_PATH_LEN bytes) receives the sysfs directory
// of display processor `device_id`: 0 or -1.
int zelvandp_test_common_find_sysfs(int device_id, char *sysfs_dir);

// Reads "core_id" and, when `config_id` is not null, "config_id": 0 or -1.
int zelvandp_test_common_read_core_id(const char *sysfs_dir, uint32_t *core_id,
                                      uint32_t *config_id);

// Reads a device-tree property of big-endian 32-bit cells; the number of cells read.
std::size_t zelvandp_test_common_read_dt_file(const char *filename, uint32_t *buffer,
                                              std::size_t max_len);

// List files: blank-separated entries, the selected one in square brackets.
int zelvandp_test_common_sysfs_list_get_selected(const char *filename, char *buf, std::size_t len);
int zelvandp_test_common_sysfs_list_set(const char *filename, const char *setting);

// One register value from the driver's register dump: 0 or -1.
int zelvandp_test_common_read_reg_value(const char *regName, uint32_t *value);

// True when processor `device_id` is bound to driver `module_name` and has an IOMMU group.
bool zelvandp_test_common_device_has_mmu(const char *module_name, int device_id);
