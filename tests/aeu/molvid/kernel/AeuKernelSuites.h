// The creators of the AEU suites, in the order the program runs them.
#pragma once

#include "ZelvanAeuKernelTest.h"

zelvan_utf_suite *aeuKernelExampleCreateSuite(zelvan_utf_mempool *pool,
                                              zelvan_utf_result_set *results,
                                              zelvan_utf_suite *previous);
zelvan_utf_suite *aeuKernelAfbcCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                           zelvan_utf_suite *previous);
zelvan_utf_suite *aeuKernelFormatsCreateSuite(zelvan_utf_mempool *pool,
                                              zelvan_utf_result_set *results,
                                              zelvan_utf_suite *previous);
zelvan_utf_suite *aeuKernelTileCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                           zelvan_utf_suite *previous);
