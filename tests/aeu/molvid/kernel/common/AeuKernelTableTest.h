// Table-driven compression tests: one test walks a table of source formats, one
// fixture per row, and two small virtual operations choose the AFBC flags and the
// check after each job.
#pragma once

#include "AeuKernelJob.h"
#include "ZelvanAeuKernelTest.h"

struct TestFmts {
    int inFmt;
    int outFmt;
    AfbcImage *afbcImg;
    int width;
    int height;
    float inBpp;
    float outBpp;
    int inPlanes;
    int outPlanes;
};
using TestFmtsYUV = TestFmts;

class AeuKernelTableTestCase : public ZelvanAeuKernelTestCase
{
public:
    AeuKernelTableTestCase(const TestFmts *cases, int num) : testFmtCases(cases), testNum(num) {}
    void run(ZelvanAeuKernelTestFixture **fixture) override;
    // Non-zero ends the walk.
    virtual int setFlags(ZelvanAeuDev &dev)
    {
        dev.setAfbcFlags(ZELVANDP_BUFFER_FLAG_AFBC);
        return 0;
    }
    // Non-zero: the row's check failed.
    virtual int afterCompressJobDone(ZelvanAeuDev &, ZelvanAeuBuf *, AfbcImage *) { return 0; }

protected:
    const TestFmts *testFmtCases;
    int testNum;
};

class AeuKernelRGBTestCase : public AeuKernelTableTestCase
{
public:
    using AeuKernelTableTestCase::AeuKernelTableTestCase;
};

class AeuKernelYUVTestCase : public AeuKernelTableTestCase
{
public:
    using AeuKernelTableTestCase::AeuKernelTableTestCase;
};

// The row's reference compared with the destination; a mismatch is reported.
int aeuReferenceCheck(ZelvanAeuDev &dev, ZelvanAeuBuf *outputBuf, AfbcImage *ref);

// A row of 32x32 images; the descriptive columns follow the formats.
TestFmts aeuFmtRow(const char (&in)[5], const char (&out)[5], AfbcImage *ref);
