// Tests shared by the stability and integration suites: driver reloads, with or
// without a job after each, and several devices open at once.
#pragma once

#include "ZelvanAeuKernelTest.h"

class AeuKernelInsmodRmmodTest : public ZelvanAeuKernelTestCase
{
public:
    AeuKernelInsmodRmmodTest(bool postFrame, int cycles, const char *name)
        : postFrame(postFrame), cycles(cycles), name(name)
    {
    }
    void run(ZelvanAeuKernelTestFixture **fixture) override;
    const char *desc() override { return name; }

private:
    bool postFrame;
    int cycles;
    const char *name;
};

class AeuKernelMultiOpenTest : public ZelvanAeuKernelTestCase
{
public:
    AeuKernelMultiOpenTest(int devices, const char *name) : devices(devices), name(name) {}
    void run(ZelvanAeuKernelTestFixture **fixture) override;
    const char *desc() override { return name; }

private:
    int devices;
    const char *name;
};

// The job of the reload and multi-open tests: no pattern, no AFBC, the output dumped.
void aeuPlainJob(ZelvanAeuKernelTestFixture &fixture);
