// Ten driver reloads, with and without a job after each, and ten devices open at once.
#include "AeuKernelReloadTest.h"
#include "AeuKernelSuites.h"

zelvan_utf_suite *aeuKernelStabilityCreateSuite(zelvan_utf_mempool *pool,
                                                zelvan_utf_result_set *results,
                                                zelvan_utf_suite *previous)
{
    return aeuCreateSuite(pool, results, previous, "aeu_kernel_stability_test",
                          {new (std::nothrow) AeuKernelInsmodRmmodTest(false, 10, "aeu_kernel_stability_test"),
                           new (std::nothrow) AeuKernelInsmodRmmodTest(true, 10, "aeu_kernel_stability_post_test"),
                           new (std::nothrow) AeuKernelMultiOpenTest(10, "aeu_kernel_multi_open_test")});
}
