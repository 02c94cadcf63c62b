/*
 * Runs the unit tests between the platform layer's start and shutdown calls.
 */
#include "molvid.h"

int main(int argc, char **argv)
{
    zelvan_tpi_init();
    zelvan_tpi_puts("  Zelvan AEU Unit Test \n");
    const int ret = zelvan_utf_test_main(molvidRunProc, molvidParseProc, molvidHelpFunc, argc, argv);
    zelvan_tpi_shutdown();
    return ret;
}
