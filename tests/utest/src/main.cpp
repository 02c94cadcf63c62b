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
    return zelvan_utf_run_suite_table(test_spec, func_list);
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
