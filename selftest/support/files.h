// Whole files as text, for checks that read kernel files, reports and logs.
#pragma once

#include <string>

namespace selftest
{

// Through stdio, as the product reaches kernel files: a write a kernel file
// refuses fails at the write or at the close.

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file's contents with `text`; false when that fails.
bool write_file(const std::string &path, const std::string &text);

// The same for checks of the errors a kernel file gives: the text, or "<errno>"
// when it cannot be opened.
std::string read_kernel_file(const std::string &path);
// 0, or the errno of the write as fopen, fwrite and fclose report it.
int write_kernel_file(const std::string &path, const std::string &text);

} // namespace selftest
