/*
 * Reads and writes whole files through stdio for the tests. Both readers share one helper and
 * differ in how they report a failed open: read_file gives empty text, read_kernel_file the errno
 * in angle brackets. write_file reduces the errno of write_kernel_file to a bool.
 */
#include "support/files.h"

#include <cerrno>
#include <cstdio>

namespace selftest
{

namespace
{

// The file's bytes through stdio into `text`: 0, or the errno of fopen.
int read_into(const std::string &path, std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return errno;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return 0;
}

} // namespace

std::string read_file(const std::string &path)
{
    std::string text;
    read_into(path, text);
    return text;
}

bool write_file(const std::string &path, const std::string &text)
{
    return write_kernel_file(path, text) == 0;
}

std::string read_kernel_file(const std::string &path)
{
    std::string text;
    const int error = read_into(path, text);
    // A missing file, for example, gives "<2>", which an empty file cannot be confused with.
    return error == 0 ? text : "<" + std::to_string(error) + ">";
}

int write_kernel_file(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return errno;
    const bool put = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Kept before fclose, which may change errno; an error from the close itself takes precedence.
    const int put_errno = errno;
    if (std::fclose(f) != 0)
        return errno;
    return put ? 0 : put_errno;
}

} // namespace selftest
