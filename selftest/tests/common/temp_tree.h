// A scratch directory tree for the file helpers, removed with the test.
#pragma once

#include "support/files.h"
#include "kernel_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zdp_selftest
{

class temp_tree
{
  public:
    temp_tree()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zdp-common-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~temp_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;

    // Writes `content` to `relative`, creating its directories; returns the full path.
    std::string write(const std::string &relative, const std::string &content) const
    {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string path(const std::string &relative) const { return (root_ / relative).string(); }
    std::string read(const std::string &relative) const
    {
        return selftest::read_file((root_ / relative).string());
    }

  private:
    std::filesystem::path root_;
};

// A read stream over `text`, as the parsers get from the kernel's report files.
inline zelvandp::test_common::unique_file text_stream(const std::string &text)
{
    zelvandp::test_common::unique_file f(std::tmpfile());
    if (!f)
        throw std::runtime_error("tmpfile failed");
    std::fputs(text.c_str(), f.get());
    std::rewind(f.get());
    return f;
}

} // namespace zdp_selftest
