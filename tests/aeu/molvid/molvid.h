// The program's run, parse and help procedures, handed to the framework's test main.
#pragma once

#include "zelvan_utf.h"

struct molvidParameters {
    char aeuName[32]; // the AEU kernel module's name
};

molvidParameters *getMolvidParameters();
int molvidRunProc(zelvan_utf_test_specifier *test_spec);
// Accepts (1) every long option the framework leaves over and ignores it.
int molvidParseProc(zelvan_utf_test_specifier *test_spec, zelvan_utf_mempool *pool,
                    const char *arg);
void molvidHelpFunc();
