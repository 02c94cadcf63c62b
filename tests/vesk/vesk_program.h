// The scene player's start-up and teardown.
#pragma once

#include "vesk_cmdline.h"

// One whole run after the command line: 0, or negative (-1 for a start-up failure).
int run_program(config_t *cfg);
