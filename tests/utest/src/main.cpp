// tarnis: the display driver's integration tests.
#include "zelvandp_kernel_integration.h"
#include "zelvandp_utest.h"

namespace
{

// The suites of a run, in order.
const func_create_suite func_list[] = {
    zelvandp_kernel_integration_create_suite,
    nullptr,
};

} // namespace

int zelvandp_utest_run_proc(zelvan_utf_test_specifier *test_spec)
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
        zelvan_utf_suite *suite = (*create)(&suite_pool, results, previous);
        if (suite == nullptr) {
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

int main(int argc, char **argv)
{
    zelvan_tpi_init();
    zelvan_tpi_puts("  Zelvan Display Integration Test \n");
    const int ret = zelvan_utf_test_main(zelvandp_utest_run_proc, zelvandp_utest_parse_proc,
                                         zelvandp_utest_help_func, argc, argv);
    zelvan_tpi_shutdown();
    return ret;
}
