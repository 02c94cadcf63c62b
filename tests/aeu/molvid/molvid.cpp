// molvid: the unit tests of the AEU's V4L2 driver.
#include <cstring>

#include "AeuKernelSuites.h"
#include "molvid.h"

namespace
{

// The table is handed over without a length, so the null entry marks its end and must stay last;
// new suites go in front of it.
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

// One object for the whole program: getMolvidParameters() gives out its address, so a change
// through that pointer is seen by every user.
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
    return zelvan_utf_run_suite_table(test_spec, func_list);
}

int molvidParseProc(zelvan_utf_test_specifier *, zelvan_utf_mempool *, const char *arg)
{
    if (arg == nullptr)
        return 1;
    const size_t n = std::strlen(arg) + 1;
    // The option check works on a temporary copy, with one byte added for the terminator. If the
    // allocation fails, the argument is refused with 0, just like one that is not a long option.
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
