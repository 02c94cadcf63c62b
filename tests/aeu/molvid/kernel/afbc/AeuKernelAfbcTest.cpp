// One plain compression job on the framework's fixture, checked against the body
// records of its reference and dumped as an AFBC file.
#include "AeuKernelJob.h"
#include "AeuKernelSuites.h"

namespace
{

class AeuKernelAfbcTestCase : public ZelvanAeuKernelTestCase
{
public:
    const char *desc() override { return "aeu_kernel_afbc_test"; }
    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        if (*fixture == nullptr || (*fixture)->getAeuDev() == nullptr)
            return;
        ZelvanAeuDev &dev = *(*fixture)->getAeuDev();
        AfbcImage &ref = afbRA24Quad32x32;
        try {
            // With AFBC on, the output has the body records to compare; without it
            // there would be nothing to check.
            dev.setAfbcFlags(ZELVANDP_BUFFER_FLAG_AFBC);
            AeuJobBuffers job;
            if (!aeuPrepareJob(dev, {ref.getWidth(), ref.getHeight(), ref.getFormat(), ref.getFormat(), true, true},
                               job))
                return;
            aeuStartJob(dev);
            if (aeuCompareWithReference(dev, job.dst, ref) != 0)
                AeuLog::fail << "test failed because output afbc data is different with conference"
                             << std::endl;
            dev.saveBufToImg("/");
            aeuStopJob(dev);
            aeuReleaseJob(dev);
        } catch (...) {
            aeuReportThrown(std::current_exception());
        }
    }
};

} // namespace

zelvan_utf_suite *aeuKernelAfbcCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                           zelvan_utf_suite *previous)
{
    return aeuCreateSuiteOf<AeuKernelAfbcTestCase>(pool, results, previous, "aeu_kernel_afbc_test");
}
