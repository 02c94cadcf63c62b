// Every supported source format compressed and compared with its reference, and
// buffers of the wrong size refused.
#include "AeuKernelSuites.h"
#include "AeuKernelTableTest.h"

namespace
{

// Sources that differ only in channel order share an output format and a reference. AR24, AB24,
// RA24 and BA24, for instance, are all compressed to AB24 and must match afbRA24Quad32x32.
const TestFmts testFmtsRGB[] = {
    aeuFmtRow("AB30", "AB30", &afbRA30Quad32x32), aeuFmtRow("AR30", "AB30", &afbRA30Quad32x32),
    aeuFmtRow("RA30", "AB30", &afbRA30Quad32x32), aeuFmtRow("BA30", "AB30", &afbRA30Quad32x32),
    aeuFmtRow("AR24", "AB24", &afbRA24Quad32x32), aeuFmtRow("AB24", "AB24", &afbRA24Quad32x32),
    aeuFmtRow("RA24", "AB24", &afbRA24Quad32x32), aeuFmtRow("BA24", "AB24", &afbRA24Quad32x32),
    aeuFmtRow("RA15", "AB15", &afbRA15Quad32x32), aeuFmtRow("AB15", "AB15", &afbRA15Quad32x32),
    aeuFmtRow("RG16", "BG16", &afbRG16Quad32x32), aeuFmtRow("BG16", "BG16", &afbRG16Quad32x32),
};

// The same sharing across layouts: UYVY must come out as YUYV, and the three-plane YU12 must give
// the same result as the two-plane NV12.
const TestFmtsYUV testFmtsYUV[] = {
    aeuFmtRow("YUYV", "YUYV", &afbYUYVQuad32x32), aeuFmtRow("UYVY", "YUYV", &afbYUYVQuad32x32),
    aeuFmtRow("NV12", "NV12", &afbNV12Quad32x32), aeuFmtRow("YU12", "NV12", &afbNV12Quad32x32),
    aeuFmtRow("P010", "P010", &afbP10Quad32x32),
};

// Takes the walk and the plain AFBC flag from the base classes and replaces only the check, since
// the inherited one accepts whatever comes out.
class AeuKernelFormatsRGBTestCase : public AeuKernelRGBTestCase
{
public:
    // The base keeps a pointer to the table, not a copy, so the table must outlive the test;
    // std::size makes the walk follow added or removed rows.
    AeuKernelFormatsRGBTestCase() : AeuKernelRGBTestCase(testFmtsRGB, int(std::size(testFmtsRGB))) {}
    const char *desc() override { return "aeu_kernel_formats_rgb_test"; }
    int afterCompressJobDone(ZelvanAeuDev &dev, ZelvanAeuBuf *out, AfbcImage *ref) override
    {
        // A non-zero result makes the walk report the row and move on to the next one.
        return aeuReferenceCheck(dev, out, ref);
    }
};

class AeuKernelFormatYUVTestCase : public AeuKernelYUVTestCase
{
public:
    AeuKernelFormatYUVTestCase() : AeuKernelYUVTestCase(testFmtsYUV, int(std::size(testFmtsYUV))) {}
    const char *desc() override { return "aeu_kernel_formats_yuv_test"; }
    int afterCompressJobDone(ZelvanAeuDev &dev, ZelvanAeuBuf *out, AfbcImage *ref) override
    {
        return aeuReferenceCheck(dev, out, ref);
    }
};

// The formats of a valid size are accepted as far as queueing; then a source one
// pixel larger each way than the format set must be refused when it is queued.
class AeuKernelFormatInvalidBufferSizeTestCase : public ZelvanAeuKernelTestCase
{
public:
    const char *desc() override { return "aeu_kernel_formats_invalid_buffer_size_test"; }
    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        ZelvanAeuKernelTestFixture *f = *fixture;
        if (f == nullptr || f->getAeuDev() == nullptr)
            return;
        ZelvanAeuDev &dev = *f->getAeuDev();
        const int w = f->getWidth(), h = f->getHeight(), fmt = f->getFormat();
        try {
            AeuJobBuffers job;
            // The control round: it gets as far as queueing at the fixture's own size and never
            // streams.
            if (!aeuPrepareJob(dev, {w, h, fmt, fmt, false, false}, job))
                return;
            // Empties the queues and frees the buffers, so the second round starts with none of
            // the valid ones left.
            aeuReleaseJob(dev);
        } catch (...) {
            AeuLog::fail << "The valid buffer size was refused: ";
            aeuReportThrown(std::current_exception());
            // The throw may have come after the allocation, and the fixture stays in the slot, so
            // both directions are freed here.
            dev.freeBufs(0);
            dev.freeBufs(1);
            return;
        }
        bool refused = false;
        try {
            // There is no setV4l2Format call in this round, so the format from the control round
            // stays set. With a 64x64 fixture, 65x65 buffers then meet a 64x64 format, which is
            // the mismatch under test.
            if (dev.allocBuf(w + 1, h + 1, fmt, 0) == nullptr || dev.allocBuf(w + 1, h + 1, fmt, 1) == nullptr)
                throw "Could not allocate the larger buffers";
            // A throw up to this point is a failure, because the refusal is expected at queueing
            // and not earlier.
            dev.requestBuffers(false);
        } catch (...) {
            AeuLog::fail << "Refused before the buffers were queued: ";
            aeuReportThrown(std::current_exception());
            dev.freeBufs(0);
            dev.freeBufs(1);
            return;
        }
        try {
            dev.queueBuffers(0);
            dev.queueBuffers(1);
        } catch (...) {
            // One refusal is enough: if the source queue throws, the destination is not tried. The
            // text goes to the info stream because this is the wanted outcome.
            refused = true;
            aeuReportThrown(std::current_exception(), AeuLog::info);
        }
        // Runs for both outcomes, as one direction may have been queued before the other was
        // refused.
        dev.cleanBufferQueue();
        dev.freeBufs(0);
        dev.freeBufs(1);
        if (!refused)
            AeuLog::fail << "Test faild: invliad buf size is accepted" << std::endl;
    }
};

// A 3x3 image is below what the AEU takes: its formats or buffer requests must be
// refused, after a valid size has shown they work.
class AeuKernelFormatInvalidBufferQueueSizeTestCase : public ZelvanAeuKernelTestCase
{
public:
    const char *desc() override { return "aeu_kernel_formats_invalid_buffer_queue_size_test"; }
    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        if (*fixture == nullptr || (*fixture)->getAeuDev() == nullptr)
            return;
        // Read now because the fixture is deleted before the 3x3 one is built from these values.
        const int queueSize = (*fixture)->getBufQueueSize(), fmt = (*fixture)->getFormat();
        try {
            // Kept local to the try block: this device goes away with the fixture below, and the
            // 3x3 half takes its own reference.
            ZelvanAeuDev &dev = *(*fixture)->getAeuDev();
            AeuJobBuffers job;
            if (!aeuPrepareJob(dev, {(*fixture)->getWidth(), (*fixture)->getHeight(), fmt, fmt, false, false}, job))
                return;
            aeuReleaseJob(dev);
        } catch (...) {
            AeuLog::fail << "The valid buffer size was refused: ";
            aeuReportThrown(std::current_exception());
            return;
        }
        // The 3x3 fixture stays in the slot when the test ends. The formats and integration suites
        // both list this test last.
        delete *fixture;
        *fixture = aeuReplacementFixture(queueSize, 3, 3, fmt);
        if (*fixture == nullptr)
            return;
        ZelvanAeuDev &dev = *(*fixture)->getAeuDev();
        ZelvanAeuBuf *src = dev.allocBuf(3, 3, fmt, 0);
        ZelvanAeuBuf *dst = src ? dev.allocBuf(3, 3, fmt, 1) : nullptr;
        // Without both buffers there is no request to judge, so the test ends with no verdict of
        // its own.
        if (dst == nullptr)
            return;
        try {
            dev.setV4l2Format(src, dst);
            // Either call may refuse. Queueing is not tried, so a driver that objects only there
            // would fail this test.
            dev.requestBuffers(false);
        } catch (...) {
            return; // refused, as it must be
        }
        AeuLog::fail << "invalid buffer size is accepted by buffer queue" << std::endl;
    }
};

} // namespace

zelvan_utf_suite *aeuKernelFormatsCreateSuite(zelvan_utf_mempool *pool,
                                              zelvan_utf_result_set *results,
                                              zelvan_utf_suite *previous)
{
    // The order matters for the slot: each walk sets up a 64x64 RA24 fixture as its replacement,
    // and the two refusal tests take their valid size from whatever fixture they find.
    return aeuCreateSuiteOf<AeuKernelFormatsRGBTestCase, AeuKernelFormatYUVTestCase,
                            AeuKernelFormatInvalidBufferSizeTestCase,
                            AeuKernelFormatInvalidBufferQueueSizeTestCase>(
        pool, results, previous, "aeu_kernel_format_test");
}

ZelvanAeuKernelTestCase *aeuNewInvalidBufferQueueSizeTest()
{
    // The class is local to this file, so other suites get the test through this function. It
    // returns null when memory runs out, and the suite the test is added to owns it.
    return new (std::nothrow) AeuKernelFormatInvalidBufferQueueSizeTestCase();
}
