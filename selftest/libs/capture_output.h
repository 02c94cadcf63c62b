// What some test code writes on standard output or standard error, as text.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

template <typename F> std::string captured(F &&f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

template <typename F> std::string stderr_of(F &&f)
{
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}
