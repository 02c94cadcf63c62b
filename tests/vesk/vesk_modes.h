// Setting a mode on one display of a run: one found in the display's own list, or
// one calculated from the requested size and refresh.
#pragma once

#include "vesk_cmdline.h"

// 0; -1 when no mode matches (or none could be calculated); -2 when the backend
// refused the gamma or the mode. A mode set costs 5 seconds of settling.
int main_find_and_set_mode(vesk_backend_interface *backend, vesk_backend_context *ctx,
                           run_config_t *run_cfg, int d);
int main_calculate_and_set_mode(vesk_backend_interface *backend, vesk_backend_context *ctx,
                                run_config_t *run_cfg, int d);
