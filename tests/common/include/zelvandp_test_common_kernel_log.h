// Kernel log, kmemleak, console log level, modules and small sysfs/procfs files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Modules. Names and paths must be made of letters, digits, '_', '-', '/' and '.'
// and must not start with '-'; anything else is refused with -1 before any
// command runs. Otherwise the result is the shell's status, after a 2 s pause.
int zelvandp_test_common_insmod_module(const char *filepath);
int zelvandp_test_common_insmod_display();
int zelvandp_test_common_modprobe_module(const char *modulename);
int zelvandp_test_common_rmmod_module(const char *modulename);
int zelvandp_test_common_rmmod_display();
bool zelvandp_test_common_is_module_loaded(const char *module_name);

// kmemleak.
bool zelvandp_test_common_have_kmemleak();
void zelvandp_test_common_kmemleak_clear();
// Bytes of unreferenced objects whose back-trace names the display driver's
// module: `module_name` ("-" read as "_", as the kernel names modules), or
// "zelvan_dp" when null or empty.
std::size_t zelvandp_test_common_kmemleak_scan(const char *module_name = nullptr);

// Kernel log. /proc/kmsg consumes what it returns.
int zelvandp_test_common_flush_kmsg();
// Waits up to `timeout` ms (negative: without limit) for a new kernel log line
// containing `str1` or, when not null, `str2`. The line lives in one buffer
// owned by the function, valid until the next search; one searching thread at a time.
char *zelvandp_test_common_kmsg_search2(const char *str1, const char *str2, int timeout);
char *zelvandp_test_common_kmsg_search(const char *str, int timeout);
// One line from `fd`, read byte by byte; null when nothing was read.
char *fdgets(char *str, int size, int fd);

// Console log level.
int zelvandp_test_common_get_printk();
int zelvandp_test_common_set_printk(unsigned level);

// Small files: 0 when every value was read or written, -1 otherwise.
int zelvandp_test_common_fs_read_int(const char *filename, int *result);
int zelvandp_test_common_fs_read_hex(const char *filename, uint32_t *result);
int zelvandp_test_common_fs_read_hex_array(const char *filename, uint32_t *result,
                                           std::size_t count);
int zelvandp_test_common_fs_write_str(const char *filename, const char *str);
int zelvandp_test_common_fs_write_int(const char *filename, int value);
int zelvandp_test_common_fs_write_hex(const char *filename, uint32_t value);
int zelvandp_test_common_fs_write_hex_u64(const char *filename, uint64_t value);
// The file's first word into `str` (`len` bytes, always terminated): 0, or -1
// when the file cannot be read or the word does not fit.
int zelvandp_test_common_fs_read_str(const char *filename, char *str, std::size_t len);
// True when one of the file's whitespace-separated words equals `str`.
bool zelvandp_test_common_fs_match_word(const char *filename, const char *str);
