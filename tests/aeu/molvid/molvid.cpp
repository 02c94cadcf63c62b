// molvid: the unit tests of the AEU's V4L2 driver.
#include <cstring>

#include "AeuKernelSuites.h"
#include "molvid.h"

namespace
{

const func_create_suite func_list[] = {
    aeuKernelExampleCreateSuite,
    aeuKernelStabilityCreateSuite,
    aeuKernelAfbcCreateSuite,
    aeuKernelFormatsCreateSuite,
    aeuKernelTileCreateSuite,
    aeuKernelPMCreateSuite,
    aeuKernelIOMMUCreateSuite,
    nullptr,
};

molvidParameters parameters = {"zelvan_aeu"};

} // namespace

// Built with the program, but not in its suite table: no run reaches it.
[[maybe_unused]] const func_create_suite unlistedSuites[] = {aeuKernelIntegrationCreateSuite};

molvidParameters *getMolvidParameters()
{
    return &parameters;
}

int molvidRunProc(zelvan_utf_test_specifier *test_spec)
{
    zelvan_utf_mempool result_pool;
    zelvan_utf_mempool suite_pool;
    zelvan_utf_result_set *results = nullptr;
    const int ret = zelvan_utf_test_default_setup(&result_pool, &suite_pool, &results);
    if (ret != 0)
        return ret;
    zelvan_utf_suite *root = nullptr;
    zelvan_utf_suite *previous = nullptr;
    for (const func_create_suite *create = func_list; *create != nullptr; ++create) {
        zelvan_utf_suite *suite = nullptr;
        try {
            suite = (*create)(&suite_pool, results, previous);
        } catch (...) {
            suite = nullptr;
        }
        if (suite == nullptr) {
            // Nothing runs: the suites made so far and the pools go at once.
            for (zelvan_utf_suite *s = root; s != nullptr; s = s->next_suite)
                zelvan_utf_destroy_suite(s);
            zelvan_utf_mempool_destroy(&suite_pool);
            zelvan_utf_destroy_result_set(results);
            zelvan_utf_mempool_destroy(&result_pool);
            return ZELVAN_UTF_RESULT_FATAL;
        }
        if (root == nullptr)
            root = suite;
        previous = suite;
    }
    return zelvan_utf_test_default_exec_and_teardown(test_spec, root, &result_pool, &suite_pool,
                                                     &results);
}

int molvidParseProc(zelvan_utf_test_specifier *, zelvan_utf_mempool *, const char *arg)
{
    if (arg == nullptr)
        return 1;
    const size_t n = std::strlen(arg) + 1;
    auto *copy = static_cast<char *>(zelvan_tpi_alloc(n));
    if (copy == nullptr) {
        zelvan_tpi_printf("Alloc failed\n");
        return 0;
    }
    std::memcpy(copy, arg, n);
    const int accepted = zelvan_utf_is_long_opt(copy);
    zelvan_tpi_free(copy);
    return accepted;
}

void molvidHelpFunc()
{
    zelvan_tpi_puts("The zelvan AEU unit-tests take the following optional command line arguments:\n\n");
}
