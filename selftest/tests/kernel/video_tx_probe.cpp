// A test program of the video-transmit suite: tarnis does not list the suite, so
// this one registers it with the framework and runs it like tarnis runs its own.
#include "zelvan_utf.h"
#include "zelvandp_utest.h"
#include "zelvandp_video_tx_integration.h"

namespace
{

int run_proc(zelvan_utf_test_specifier *spec)
{
    zelvan_utf_mempool result_pool;
    zelvan_utf_mempool suite_pool;
    zelvan_utf_result_set *results = nullptr;
    const int ret = zelvan_utf_test_default_setup(&result_pool, &suite_pool, &results);
    if (ret != 0)
        return ret;
    zelvan_utf_suite *suite =
        zelvandp_video_tx_integration_create_suite(&suite_pool, results, nullptr);
    if (suite == nullptr) {
        zelvan_utf_mempool_destroy(&suite_pool);
        zelvan_utf_destroy_result_set(results);
        zelvan_utf_mempool_destroy(&result_pool);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    return zelvan_utf_test_default_exec_and_teardown(spec, suite, &result_pool, &suite_pool,
                                                     &results);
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
