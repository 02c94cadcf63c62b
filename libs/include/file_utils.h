// One-line kernel files (sysfs, debugfs, procfs): a path is "dir/node".
// The format arguments are checked by the compiler; never pass outside text as a format.
#pragma once

#include <cstdint>

// scanf-style read: 0 when at least one item converted, -1 when none, -2 when the
// file cannot be opened, -22 for a null format.
int fread_val(const char *path, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int fread_val_dir(const char *dir, const char *node, const char *fmt, ...)
    __attribute__((format(scanf, 3, 4)));
// First line into `str` (at most size - 1 characters and a NUL): 0, -1, or -22.
int fgets_dir(const char *dir, const char *node, int size, char *str);
int fwrite_u32(char *path, uint32_t val);
// printf-style write; the count of characters written, or negative.
int fwrite_val_dir(const char *dir, const char *node, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int fputs_dir(const char *dir, const char *node, const char *str);
// A new copy of the first line containing `substr`, or null; the caller frees it.
char *fgets_strstr(const char *dir, const char *node, const char *substr);
