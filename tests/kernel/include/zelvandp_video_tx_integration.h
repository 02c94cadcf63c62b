// The "video_tx_integration" suite: the display driver's handling of the video
// output (modes and hot-plug) through a test transmitter. tarnis's suite table
// does not list it.
#pragma once

#include "zelvan_utf.h"

zelvan_utf_suite *zelvandp_video_tx_integration_create_suite(zelvan_utf_mempool *pool,
                                                             zelvan_utf_result_set *results,
                                                             zelvan_utf_suite *prev_suite);

void test_video_tx_modes_valid(zelvan_utf_suite *suite);
void test_video_tx_modes_invalid(zelvan_utf_suite *suite);
void test_video_tx_modes_disconnected(zelvan_utf_suite *suite);
void test_video_tx_hotplug_polling(zelvan_utf_suite *suite);
// Built, not registered.
void test_video_tx_hotplug_polling_smoke(zelvan_utf_suite *suite);
void test_video_tx_hotplug_irq(zelvan_utf_suite *suite);
void test_video_tx_hotplug_irq_smoke(zelvan_utf_suite *suite);
