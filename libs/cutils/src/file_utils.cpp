// One-line kernel files addressed as directory and node.
#include "file_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr size_t kPathMax = 4096;
constexpr int kLineChunk = 256; // lines are read in chunks of 255 characters

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_file(const char *path, const char *mode)
{
    return File(fopen(path, mode));
}

// "dir/node" in a fixed buffer; longer paths are cut (and then fail to open).
struct Path {
    char text[kPathMax];
    Path(const char *dir, const char *node) { snprintf(text, sizeof(text), "%s/%s", dir, node); }
};

__attribute__((format(scanf, 2, 0))) int vread(const char *path, const char *fmt, va_list args)
{
    if (!fmt)
        return -22;
    File f = open_file(path, "r");
    if (!f)
        return -2;
    const int items = vfscanf(f.get(), fmt, args);
    return items >= 1 ? 0 : -1;
}

} // namespace

int fread_val(const char *path, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int ret = vread(path, fmt, args);
    va_end(args);
    return ret;
}

int fread_val_dir(const char *dir, const char *node, const char *fmt, ...)
{
    const int len = snprintf(nullptr, 0, "%s/%s", dir, node);
    if (len < 1)
        return -22;
    std::unique_ptr<char, decltype(&free)> path(static_cast<char *>(malloc(size_t(len) + 1)), free);
    if (!path)
        return -12;
    snprintf(path.get(), size_t(len) + 1, "%s/%s", dir, node);

    va_list args;
    va_start(args, fmt);
    const int ret = vread(path.get(), fmt, args);
    va_end(args);
    if (ret < 0)
        printf("read: %s failed by %s.\n", path.get(), strerror(errno));
    return ret;
}

int fgets_dir(const char *dir, const char *node, int size, char *str)
{
    if (!str || size < 1)
        return -22;
    const Path path(dir, node);
    File f = open_file(path.text, "r");
    if (!f)
        return -22;
    return fgets(str, size, f.get()) ? 0 : -1;
}

int fwrite_u32(char *path, uint32_t val)
{
    File f = open_file(path, "w");
    if (!f)
        return -1;
    return fprintf(f.get(), "%u\n", val) > 0 ? 0 : -1;
}

int fwrite_val_dir(const char *dir, const char *node, const char *fmt, ...)
{
    const Path path(dir, node);
    File f = open_file(path.text, "w");
    if (!f)
        return -22;
    va_list args;
    va_start(args, fmt);
    const int ret = vfprintf(f.get(), fmt, args);
    va_end(args);
    return ret;
}

int fputs_dir(const char *dir, const char *node, const char *str)
{
    const Path path(dir, node);
    File f = open_file(path.text, "w");
    if (!f) {
        printf("Open %s failed\n", path.text);
        return -22;
    }
    return fputs(str, f.get()) >= 0 ? 0 : -1; // EOF on an output error
}

char *fgets_strstr(const char *dir, const char *node, const char *substr)
{
    const Path path(dir, node);
    File f = open_file(path.text, "r");
    if (!f) {
        printf("Open %s failed\n", path.text);
        return nullptr;
    }
    if (!substr)
        return nullptr;
    char line[kLineChunk];
    while (fgets(line, sizeof(line), f.get()))
        if (strstr(line, substr))
            return strdup(line);
    return nullptr;
}
