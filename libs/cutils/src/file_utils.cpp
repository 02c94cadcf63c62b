// One-line kernel files addressed as directory and node.
#include "file_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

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

// How many items a scanf format assigns: every conversion but "%%", "%n" and the
// suppressed "%*...".
int expected_items(const char *fmt)
{
    int n = 0;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        const bool suppressed = *p == '*';
        if (suppressed)
            p++;
        while (*p && strchr("0123456789hljztLqm", *p))
            p++;
        if (!*p)
            break;
        if (*p == '[') {
            // A set: "]" right after "[" or "[^" belongs to it.
            p++;
            if (*p == '^')
                p++;
            if (*p == ']')
                p++;
            while (*p && *p != ']')
                p++;
            if (!*p)
                break;
        }
        if (!suppressed && *p != 'n')
            n++;
    }
    return n;
}

__attribute__((format(scanf, 2, 0))) int vread(const char *path, const char *fmt, va_list args)
{
    if (!fmt)
        return -22;
    File f = open_file(path, "r");
    if (!f)
        return -2;
    const int items = vfscanf(f.get(), fmt, args);
    // A partial read leaves some outputs unset: it is no success.
    return items >= 1 && items >= expected_items(fmt) ? 0 : -1;
}

// Flushes and closes a written file: kernel files refuse a write only there.
// 0, or the negated errno.
int finish_write(File f)
{
    errno = 0;
    int err = 0;
    if (fflush(f.get()) != 0 || ferror(f.get()))
        err = errno ? errno : EIO;
    errno = 0;
    if (fclose(f.release()) != 0 && !err)
        err = errno ? errno : EIO;
    return -err;
}

// Flushes and closes a file after a print whose result is `printed`: that result
// when everything went through, else the negated errno. errno must be cleared before
// the print.
int finish_print(File f, int printed)
{
    const int err = printed < 0 ? (errno ? errno : EIO) : 0;
    const int closed = finish_write(std::move(f));
    if (err)
        return -err;
    return closed < 0 ? closed : printed;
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
    errno = 0;
    const int printed = fprintf(f.get(), "%u\n", val) > 0 ? 0 : -1;
    return finish_print(std::move(f), printed);
}

int fwrite_val_dir(const char *dir, const char *node, const char *fmt, ...)
{
    const Path path(dir, node);
    File f = open_file(path.text, "w");
    if (!f)
        return -22;
    va_list args;
    va_start(args, fmt);
    errno = 0;
    const int printed = vfprintf(f.get(), fmt, args);
    const int ret = finish_print(std::move(f), printed);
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
    errno = 0;
    const int printed = fputs(str, f.get()) < 0 ? -1 : 0;
    return finish_print(std::move(f), printed);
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
