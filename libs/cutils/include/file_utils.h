// One-line kernel files (sysfs, debugfs, procfs): a path is "dir/node".
// The format arguments are checked by the compiler; never pass outside text as a format.
#pragma once

#include <cstdint>

// scanf-style read: 0 when every item of the format converted, -1 when some did not
// (a partial read is no success), -2 when the file cannot be opened, -22 for a null
// format.
int fread_val(const char *path, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int fread_val_dir(const char *dir, const char *node, const char *fmt, ...)
    __attribute__((format(scanf, 3, 4)));
// First line into `str` (at most size - 1 characters and a NUL): 0, -1, or -22.
int fgets_dir(const char *dir, const char *node, int size, char *str);
// Writes are flushed and closed before they count: a kernel file that refuses the
// value gives the negated errno.
// "%u\n": 0, -1 when the file cannot be opened, or the negated errno.
int fwrite_u32(char *path, uint32_t val);
// printf-style write; the count of characters written, -22 when the file cannot be
// opened, or the negated errno.
int fwrite_val_dir(const char *dir, const char *node, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// 0, -22 when the file cannot be opened (after a message), or the negated errno.
int fputs_dir(const char *dir, const char *node, const char *str);
// A new copy of the first line containing `substr`, or null; the caller frees it.
char *fgets_strstr(const char *dir, const char *node, const char *substr);
