// A test program of the video-transmit suite: tarnis does not list the suite, so
// this one registers it with the framework and runs it like tarnis runs its own.
#include "zelvan_utf.h"
#include "zelvandp_utest.h"
#include "zelvandp_video_tx_integration.h"

namespace
{

const func_create_suite suites[] = {zelvandp_video_tx_integration_create_suite, nullptr};

int run_proc(zelvan_utf_test_specifier *spec)
{
    return zelvan_utf_run_suite_table(spec, suites);
}

} // namespace

int main(int argc, char **argv)
{
    zelvan_tpi_init();
    zelvan_tpi_puts("  video_tx_integration probe \n");
    const int ret = zelvan_utf_test_main(run_proc, zelvandp_utest_parse_proc,
                                         zelvandp_utest_help_func, argc, argv);
    zelvan_tpi_shutdown();
    return ret;
}
