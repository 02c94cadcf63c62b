// Shorter reload and multi-open runs and format walks that dump their raw output.
// The program's suite table does not list this suite.
#include "AeuKernelReloadTest.h"
#include "AeuKernelSuites.h"
#include "AeuKernelTableTest.h"

namespace
{

// The destination walks hand this to saveRawBuffers after each job.
const char DUMP_DIR[] = "/sdcard";

// The references are null because these walks compare nothing. The output orders also differ from
// the formats suite: AR24 goes to RA24 here, but to AB24 there.
const TestFmts integrationFmtsRGB[] = {
    aeuFmtRow("AR24", "RA24", nullptr), aeuFmtRow("AB24", "RA24", nullptr),
    aeuFmtRow("RA24", "RA24", nullptr), aeuFmtRow("BA24", "RA24", nullptr),
    aeuFmtRow("RA15", "RA15", nullptr), aeuFmtRow("AB15", "RA15", nullptr),
    aeuFmtRow("RG16", "RG16", nullptr), aeuFmtRow("BG16", "RG16", nullptr),
    aeuFmtRow("AB30", "RA30", nullptr), aeuFmtRow("AR30", "RA30", nullptr),
    aeuFmtRow("RA30", "RA30", nullptr), aeuFmtRow("BA30", "RA30", nullptr),
};

const TestFmtsYUV integrationFmtsYUV[] = {
    aeuFmtRow("YUYV", "YUYV", nullptr), aeuFmtRow("UYVY", "YUYV", nullptr),
    aeuFmtRow("NV12", "NV12", nullptr), aeuFmtRow("YU12", "NV12", nullptr),
    aeuFmtRow("P010", "P010", nullptr),
};

// A walk whose check is a raw dump of the destination.
class AeuKernelIntegrationWalk : public AeuKernelTableTestCase
{
public:
    // Only the pointer to the name is kept, so it must live as long as the test; the suite below
    // passes string literals.
    AeuKernelIntegrationWalk(const TestFmts *rows, int n, const char *name)
        : AeuKernelTableTestCase(rows, n), name(name)
    {
    }
    const char *desc() override { return name; }
    // The buffer and the null reference are ignored. The dump's own result serves as the check, so
    // a non-zero value is reported as a failed row and the walk continues.
    int afterCompressJobDone(ZelvanAeuDev &dev, ZelvanAeuBuf *, AfbcImage *) override
    {
        return dev.saveRawBuffers(DUMP_DIR);
    }

private:
    const char *name;
};

} // namespace

zelvan_utf_suite *aeuKernelIntegrationCreateSuite(zelvan_utf_mempool *pool,
                                                  zelvan_utf_result_set *results,
                                                  zelvan_utf_suite *previous)
{
    // The tests are built here because their constructors take arguments, which aeuCreateSuiteOf
    // cannot pass. Each reload test runs 5 cycles with a 2 s pause after both rmmod and insmod, so
    // it takes at least 5 x 4 = 20 s.
    return aeuCreateSuite(
        pool, results, previous, "aeu_kernel_integration_test",
        {new (std::nothrow) AeuKernelInsmodRmmodTest(false, 5, "aeu_kernel_integration_stability_test"),
         new (std::nothrow) AeuKernelInsmodRmmodTest(true, 5, "aeu_kernel_integration_stability_post_test"),
         new (std::nothrow) AeuKernelMultiOpenTest(5, "aeu_kernel_integration_multi_open_test"),
         new (std::nothrow) AeuKernelIntegrationWalk(integrationFmtsRGB, int(std::size(integrationFmtsRGB)),
                                                     "aeu_kernel_integration_formats_rgb_test"),
         new (std::nothrow) AeuKernelIntegrationWalk(integrationFmtsYUV, int(std::size(integrationFmtsYUV)),
                                                     "aeu_kernel_integration_formats_yuv_test"),
         aeuNewInvalidBufferQueueSizeTest()});
}
