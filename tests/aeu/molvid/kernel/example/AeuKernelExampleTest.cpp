// Proves the harness runs: one test that only writes a line.
#include "AeuKernelSuites.h"

namespace
{

// Leaves the fixture parameter unnamed because it touches no device, so it runs the same with a
// null slot. It writes to the info stream only and has no check that could fail.
class AeuKernelExampleTestCase : public ZelvanAeuKernelTestCase
{
public:
    void run(ZelvanAeuKernelTestFixture **) override
    {
        AeuLog::info << "This an example test" << std::endl;
    }
    const char *desc() override { return "aeu_kernel_example_test"; }
};

} // namespace

zelvan_utf_suite *aeuKernelExampleCreateSuite(zelvan_utf_mempool *pool,
                                              zelvan_utf_result_set *results,
                                              zelvan_utf_suite *previous)
{
    return aeuCreateSuiteOf<AeuKernelExampleTestCase>(pool, results, previous,
                                                      "aeu_kernel_example_test");
}
