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
zelvan_utf_suite *aeuKernelStabilityCreateSuite(zelvan_utf_mempool *pool,
                                                zelvan_utf_result_set *results,
                                                zelvan_utf_suite *previous);
zelvan_utf_suite *aeuKernelIOMMUCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                            zelvan_utf_suite *previous);
zelvan_utf_suite *aeuKernelPMCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                         zelvan_utf_suite *previous);
// Built, but not in the program's suite table.
zelvan_utf_suite *aeuKernelIntegrationCreateSuite(zelvan_utf_mempool *pool,
                                                  zelvan_utf_result_set *results,
                                                  zelvan_utf_suite *previous);
// The format suite's 3x3 queue test, which the integration suite runs as well.
ZelvanAeuKernelTestCase *aeuNewInvalidBufferQueueSizeTest();
