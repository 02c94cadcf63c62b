// Standard output of a piece of test code, as text.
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
