// Small helpers shared by the kernel-file functions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

namespace zelvandp::test_common
{

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

inline unique_file open_file(const std::string &path, const char *mode)
{
    return unique_file(std::fopen(path.c_str(), mode));
}

// Owns a descriptor and closes it on scope exit.
class unique_fd
{
  public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Owns a malloc'd text (realpath, strdup).
struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};
using unique_cstr = std::unique_ptr<char, free_deleter>;

// Copies `text` into a caller's buffer of `size` bytes; false (buffer untouched)
// when it would not fit, so a path is never silently cut.
bool copy_whole(char *dest, std::size_t size, const std::string &text);

// Parsers of the kernel's report files, kept apart from the fixed paths they come from.
namespace detail
{
// True when a line lists debugfs mounted at /sys/kernel/debug.
bool mounts_have_debugfs(std::FILE *mounts);
// Bytes of unreferenced objects whose back-trace names the module ("zelvan_dp"
// when null or empty).
std::size_t kmemleak_report_bytes(std::FILE *report, const char *module_name = nullptr);
} // namespace detail

} // namespace zelvandp::test_common
