// What some test code writes on standard output or standard error, as text.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace capture_detail
{

// Runs `f` with `stream` captured between `start` and `end`.
template <typename F>
std::string capture(std::FILE *stream, void (*start)(), std::string (*end)(), F &&f)
{
    std::fflush(stream);
    start();
    f();
    std::fflush(stream);
    return end();
}

} // namespace capture_detail

template <typename F> std::string captured(F &&f)
{
    return capture_detail::capture(stdout, testing::internal::CaptureStdout,
                                   testing::internal::GetCapturedStdout, f);
}

template <typename F> std::string stderr_of(F &&f)
{
    return capture_detail::capture(stderr, testing::internal::CaptureStderr,
                                   testing::internal::GetCapturedStderr, f);
}
