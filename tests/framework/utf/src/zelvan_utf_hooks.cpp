// The framework's neutral project hooks. They are weak, so a project that
// implements one of them links its own version instead.
#include "zelvan_utf_hooks.h"

#define ZELVAN_UTFP_HOOK __attribute__((weak))

ZELVAN_UTFP_HOOK void zelvan_utf_resfail_enable(void) {}

ZELVAN_UTFP_HOOK void zelvan_utf_resfail_disable(void) {}

ZELVAN_UTFP_HOOK void zelvan_utf_resfail_fail_on(zelvan_tpi_uint64 count)
{
    (void)count;
}

// No forced failure ever happens, so a resfail sweep runs each fixture once.
ZELVAN_UTFP_HOOK zelvan_tpi_uint32 zelvan_utf_resfail_did_fail(void)
{
    return 0;
}

ZELVAN_UTFP_HOOK void zelvan_utf_print_provenance(void)
{
    zelvan_tpi_puts("Dummy Provenance:\n  Unknown\n\n");
}

ZELVAN_UTFP_HOOK zelvan_tpi_uint32 zelvan_utf_set_ef_for(zelvan_tpi_uint64 product,
                                                         zelvan_tpi_uint64 os)
{
    (void)product;
    (void)os;
    return 16;
}
